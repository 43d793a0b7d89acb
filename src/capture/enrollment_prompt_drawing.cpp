#include <objidl.h>
// GDI+ needs the header above first.
#include <gdiplus.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/crypto.h"
#include "base/handles.h"
#include "base/scope_exit.h"
#include "capture/lock_enrollment_prompt.h"
#include "i18n/language.h"
#include "i18n/localize.h"

// The prompt's card: drawn with GDI and GDI+ into a 32-bit surface of the output's size, over a
// blurred copy of the screen, with the viewer's pointer on top.
namespace pelmar {

struct LockEnrollmentPrompt::RenderCache {
  ~RenderCache() {
    releaseSurface();
    releaseBackground();
  }

  void releaseSurface() {
    if (surfaceDc) {
      SelectObject(surfaceDc, surfaceOld);
      DeleteDC(surfaceDc);
    }
    if (surfaceBitmap) DeleteObject(surfaceBitmap);
    surfaceDc = nullptr;
    surfaceBitmap = nullptr;
    bits = nullptr;
    width = height = 0;
    drawn = false;
  }

  void releaseBackground() {
    if (backgroundDc) {
      SelectObject(backgroundDc, backgroundOld);
      DeleteDC(backgroundDc);
    }
    if (backgroundBitmap) DeleteObject(backgroundBitmap);
    backgroundDc = nullptr;
    backgroundBitmap = nullptr;
    backgroundWidth = backgroundHeight = 0;
    backgroundValid = false;
  }

  HDC surfaceDc = nullptr;
  HBITMAP surfaceBitmap = nullptr;
  HGDIOBJ surfaceOld = nullptr;
  void* bits = nullptr;
  int width = 0;
  int height = 0;
  bool drawn = false;

  HDC backgroundDc = nullptr;
  HBITMAP backgroundBitmap = nullptr;
  HGDIOBJ backgroundOld = nullptr;
  int backgroundWidth = 0;
  int backgroundHeight = 0;
  ULONGLONG backgroundTick = 0;
  bool backgroundValid = false;

  std::uint64_t lastGeneration = 0;
  std::uint64_t lastPointerEvents = 0;
  bool lastCaretOn = false;
};

LockEnrollmentPrompt::LockEnrollmentPrompt() : renderCache_(std::make_unique<RenderCache>()) {
  typed_.reserve(kPromptPasswordUnits + 1);
}

LockEnrollmentPrompt::~LockEnrollmentPrompt() {
  wipe(typed_);
  if (entered_) wipe(*entered_);
}

namespace {

constexpr int kMaxSide = 16384;
constexpr ULONGLONG kBackgroundMilliseconds = 1000;
constexpr ULONGLONG kCaretMilliseconds = 530;

constexpr COLORREF kInk = RGB(0x14, 0x14, 0x16);
constexpr COLORREF kMuted = RGB(0x6C, 0x6C, 0x74);
constexpr COLORREF kFaint = RGB(0x9E, 0x96, 0x96);
constexpr COLORREF kRed = RGB(0xD7, 0x37, 0x37);
constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kPage = RGB(0xF7, 0xF7, 0xF7);
constexpr COLORREF kTile = RGB(0xEE, 0xEE, 0xF0);
constexpr COLORREF kField = RGB(0xF2, 0xF2, 0xF4);

enum Weight : int { kRegular = 400, kSemibold = 600, kBold = 700 };

bool start_prompt_gdiplus() {
  static const Owned<ULONG_PTR, Gdiplus::GdiplusShutdown> session = [] {
    const Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    const bool started = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    return Owned<ULONG_PTR, Gdiplus::GdiplusShutdown>(started ? token : 0);
  }();
  return static_cast<bool>(session);
}

std::wstring_view ui_language_tag() { return languages()[ui_language_index()].tag; }

bool right_to_left() {
  const std::wstring_view tag = ui_language_tag();
  return tag == L"ar" || tag == L"fa" || tag == L"he";
}

const wchar_t* font_face() {
  const std::wstring_view tag = ui_language_tag();
  if (tag == L"ko") return L"Malgun Gothic";
  if (tag == L"ja") return L"Yu Gothic UI";
  if (tag == L"zh-Hant") return L"Microsoft JhengHei UI";
  if (tag == L"zh-Hans") return L"Microsoft YaHei UI";
  if (tag == L"th") return L"Leelawadee UI";
  return L"Segoe UI";
}

std::wstring text_of(const wchar_t* key) { return localize(key); }

Gdiplus::Color color(COLORREF value, BYTE alpha = 255) {
  return {alpha, GetRValue(value), GetGValue(value), GetBValue(value)};
}

LONG px(double value) { return static_cast<LONG>(value); }

RECT box(double left, double top, double right, double bottom) {
  return {px(left), px(top), px(right), px(bottom)};
}

// The fonts of one drawing, made at its start and deleted at its end.
class Fonts {
 public:
  explicit Fonts(double scale) : scale_(scale), face_(font_face()) {}
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  ~Fonts() {
    for (const auto& [key, font] : fonts_) DeleteObject(font);
  }

  HFONT get(float size, int weight) {
    const auto key = std::pair(static_cast<int>(size * 10), weight);
    if (const auto found = fonts_.find(key); found != fonts_.end()) return found->second;
    HFONT font =
        CreateFontW(-static_cast<int>(std::lroundf(size * static_cast<float>(scale_))), 0, 0, 0,
                    weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS | DEFAULT_PITCH, face_);
    fonts_[key] = font;
    return font;
  }

 private:
  double scale_;
  const wchar_t* face_;
  std::map<std::pair<int, int>, HFONT> fonts_;
};

enum TextStyle : UINT {
  kOneLine = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS,
  kWrapped = DT_WORDBREAK,
  kWrappedEllipsis = DT_WORDBREAK | DT_END_ELLIPSIS,
};

struct TextItem {
  RECT rect{};
  std::wstring text;
  float size = 13.5F;
  int weight = kRegular;
  COLORREF color = kInk;
  UINT format = kOneLine;
  bool centred = false;
  // The password reads left to right in every language.
  bool leftToRight = false;
};

struct ShapeItem {
  double left = 0, top = 0, width = 0, height = 0, radius = 0;
  COLORREF fill = kWhite;
  BYTE alpha = 255;
  std::optional<COLORREF> outline;
  double outlineWidth = 1;
};

struct Layout {
  std::vector<ShapeItem> shapes;
  std::vector<TextItem> texts;
  std::vector<PromptRegion> regions;
  // The password field's text, where the caret goes.
  std::optional<TextItem> field;
  bool caret = false;
  double fieldMiddle = 0;
  double caretRight = 0;
  bool tick = false;
  double tickLeft = 0, tickTop = 0;
};

UINT format_of(const TextItem& item) {
  UINT format = item.format | DT_NOPREFIX;
  if (item.centred) format |= DT_CENTER;
  if (right_to_left() && !item.leftToRight) {
    format |= DT_RTLREADING;
    if (!item.centred) format |= DT_RIGHT;
  }
  return format;
}

int measure(HDC dc, Fonts& fonts, const std::wstring& text, float size, int weight, double width) {
  if (text.empty()) return 0;
  SelectObject(dc, fonts.get(size, weight));
  RECT rect{0, 0, px(width), 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
            DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
  return rect.bottom - rect.top;
}

void rounded(Gdiplus::GraphicsPath& path, double left, double top, double width, double height,
             double radius) {
  const auto d = static_cast<Gdiplus::REAL>(std::min({width, height, 2 * radius}));
  const auto l = static_cast<Gdiplus::REAL>(left);
  const auto t = static_cast<Gdiplus::REAL>(top);
  const auto r = static_cast<Gdiplus::REAL>(left + width);
  const auto b = static_cast<Gdiplus::REAL>(top + height);
  if (d <= 0) {
    path.AddRectangle(Gdiplus::RectF(l, t, r - l, b - t));
    return;
  }
  path.AddArc(l, t, d, d, 180, 90);
  path.AddArc(r - d, t, d, d, 270, 90);
  path.AddArc(r - d, b - d, d, d, 0, 90);
  path.AddArc(l, b - d, d, d, 90, 90);
  path.CloseFigure();
}

void fill_shape(Gdiplus::Graphics& graphics, const ShapeItem& shape) {
  Gdiplus::GraphicsPath path;
  rounded(path, shape.left, shape.top, shape.width, shape.height, shape.radius);
  const Gdiplus::SolidBrush brush(color(shape.fill, shape.alpha));
  graphics.FillPath(&brush, &path);
  if (shape.outline) {
    const Gdiplus::Pen pen(color(*shape.outline), static_cast<Gdiplus::REAL>(shape.outlineWidth));
    graphics.DrawPath(&pen, &path);
  }
}

struct Card {
  double s, W, H, cw, ch, L, T, IL, IR, iw;
};

Card card_for(int width, int height, double s, double ch) {
  Card card{.s = s, .W = double(width), .H = double(height)};
  card.cw = std::min(460 * s, card.W - 32 * s);
  card.ch = ch;
  card.L = (card.W - card.cw) / 2;
  card.T = (card.H - ch) / 2;
  card.IL = card.L + 24 * s;
  card.IR = card.L + card.cw - 24 * s;
  card.iw = card.cw - 48 * s;
  return card;
}

void button(Layout& layout, const Card& c, double left, double top, double right, double height,
            COLORREF fill, const wchar_t* label, COLORREF ink, std::uint32_t region) {
  layout.shapes.push_back({.left = left,
                           .top = top,
                           .width = right - left,
                           .height = height,
                           .radius = 14 * c.s,
                           .fill = fill});
  layout.texts.push_back({.rect = box(left, top, right, top + height),
                          .text = text_of(label),
                          .size = 15,
                          .weight = kSemibold,
                          .color = ink,
                          .centred = true});
  layout.regions.push_back({region, box(left, top, right, top + height)});
}

void password_layout(Layout& layout, const Card& c, const LockEnrollmentPrompt::Snapshot& state) {
  const double s = c.s;
  const std::int32_t screen = state.screen;
  const bool final = screen == kScreenFinal;
  layout.texts.push_back(
      {.rect = box(c.IL, c.T + 98 * s, c.IR, c.T + 138 * s),
       .text = text_of(L"등록하면 PC가 잠겨 있어도 이 기기에서 잠금을 풀고 쓸 수 있어요."),
       .format = kWrappedEllipsis});
  ShapeItem field{.left = c.IL,
                  .top = c.T + 154 * s,
                  .width = c.iw,
                  .height = 48 * s,
                  .radius = 12 * s,
                  .fill = kField};
  if (screen == kScreenPassword) {
    field.outline = kInk;
    field.outlineWidth = std::max(1.5 * s, 1.0);
  } else if (screen == kScreenWrongPassword) {
    field.outline = kRed;
    field.outlineWidth = std::max(1.5 * s, 1.0);
  } else {
    field.outline = RGB(0xE2, 0xE2, 0xE6);
    field.outlineWidth = std::max(s, 1.0);
  }
  layout.shapes.push_back(field);
  const double F = c.T + 202 * s;
  const double buttons = F + (screen == kScreenPassword ? 20 : 44) * s;
  if (final && state.choiceOffered) {
    button(layout, c, c.IL, buttons, c.IR, 46 * s, kInk, L"닫기", kWhite, kRegionClose);
  } else if (!final) {
    const double bw = state.choiceOffered ? (c.iw - 10 * s) / 2 : c.iw;
    const bool ready = !state.typed.empty() && screen != kScreenChecking;
    button(layout, c, c.IR - bw, buttons, c.IR, 46 * s, ready ? kInk : RGB(0xC8, 0xC8, 0xCC),
           L"등록", ready ? kWhite : RGB(0xFA, 0xFA, 0xFC), kRegionRegister);
    if (state.choiceOffered) {
      button(layout, c, c.IL, buttons, c.IL + bw, 46 * s, kTile, L"나중에", kInk, kRegionLater);
    }
  }
  if (!final) {
    const double fieldTop = c.T + 154 * s;
    layout.regions.push_back(
        {kRegionShowPassword, box(c.IR - 64 * s, fieldTop, c.IR, fieldTop + 48 * s)});
    const double textLeft = c.IL + 16 * s;
    const double textRight = (c.IR - 64 * s) - 6 * s;
    if (state.typed.empty()) {
      layout.texts.push_back({.rect = box(textLeft + 3 * s, fieldTop, textRight, F),
                              .text = text_of(L"비밀번호"),
                              .size = 16,
                              .color = kFaint});
    } else {
      std::wstring shown =
          state.showText ? state.typed : std::wstring(state.typed.size(), L'\x2022');
      layout.field = TextItem{.rect = box(textLeft, fieldTop, textRight, F),
                              .text = std::move(shown),
                              .size = state.showText ? 16.0F : 18.0F,
                              .leftToRight = true};
    }
    layout.caret = screen != kScreenChecking;
    layout.fieldMiddle = fieldTop + 24 * s;
    layout.caretRight = textRight;
    layout.texts.push_back({.rect = box(c.IR - 64 * s, fieldTop, c.IR, F),
                            .text = text_of(state.showText ? L"숨기기" : L"보기"),
                            .size = 14,
                            .weight = kSemibold,
                            .centred = true});
  }
  if (screen != kScreenPassword) {
    TextItem status{.rect = box(c.IL, F + 6 * s, c.IR, F + 24 * s), .size = 12.5F};
    if (screen == kScreenChecking) {
      status.text = text_of(L"확인 중…");
      status.color = kMuted;
    } else if (screen == kScreenWrongPassword) {
      status.text = text_of(L"비밀번호가 맞지 않아요. 남은 시도:") + L" " +
                    std::to_wstring(std::max(state.attemptsLeft, 0));
      status.color = kRed;
    } else {
      status.text = state.message;
      status.color = kRed;
    }
    layout.texts.push_back(std::move(status));
  }
  layout.texts.push_back({.rect = box(c.IL, c.T + c.ch - 40 * s, c.IR, c.T + c.ch - 24 * s),
                          .text = text_of(L"비밀번호는 저장하지 않으며 Windows가 직접 확인해요."),
                          .size = 12.5F,
                          .color = kFaint,
                          .centred = true});
}

double password_card_height(const LockEnrollmentPrompt::Snapshot& state) {
  switch (state.screen) {
    case kScreenPassword:
      return 326;
    case kScreenChecking:
    case kScreenWrongPassword:
      return 350;
    case kScreenFinal:
      return state.choiceOffered ? 350 : 284;
    default:
      return 326;
  }
}

struct OfferTexts {
  std::wstring heading, body, note;
  int hH = 0, hB = 0, hM = 0, hN = 0;
  double g = 0;
};

void offer_layout(Layout& layout, const Card& c, const LockEnrollmentPrompt::Snapshot& state,
                  const OfferTexts& t) {
  const double s = c.s;
  const std::int32_t screen = state.screen;
  const double y0 = c.T + 98 * s;
  if (screen == kScreenChoose) {
    layout.texts.push_back({.rect = box(c.IL, y0, c.IR, y0 + t.g),
                            .text = t.heading,
                            .size = 16.5F,
                            .weight = kBold,
                            .format = kWrapped});
  }
  layout.texts.push_back({.rect = box(c.IL, y0 + t.g, c.IR, y0 + t.g + t.hB + 2 * s),
                          .text = t.body,
                          .color = screen == kScreenChoose ? kMuted : kInk,
                          .format = kWrapped});
  if (!state.message.empty()) {
    const double top = y0 + t.g + t.hB + 10 * s;
    layout.texts.push_back({.rect = box(c.IL, top, c.IR, top + t.hM),
                            .text = state.message,
                            .size = 12.5F,
                            .color = kRed,
                            .format = kWrapped});
  }
  const double P = y0 + t.g + t.hB + t.hM + 18 * s;
  const wchar_t* primary = screen == kScreenChoose         ? L"네"
                           : screen == kScreenWindowsHello ? L"PIN으로 등록"
                                                           : L"등록";
  const std::uint32_t primaryRegion = screen == kScreenChoose         ? kRegionContinue
                                      : screen == kScreenWindowsHello ? kRegionWindowsHello
                                                                      : kRegionRegister;
  button(layout, c, c.IL, P, c.IR, 48 * s, kInk, primary, kWhite, primaryRegion);
  layout.texts.back().format = kOneLine;
  if (screen == kScreenWindowsHello) {
    button(layout, c, c.IL, P + 56 * s, c.IR, 44 * s, kTile, L"비밀번호로 등록", kInk,
           kRegionPasswordInstead);
  }
  const double K = P + (screen == kScreenWindowsHello ? 106 : 54) * s;
  layout.texts.push_back({.rect = box(c.IL, K, c.IR, K + 34 * s),
                          .text = text_of(L"나중에"),
                          .color = kMuted,
                          .centred = true});
  layout.regions.push_back({kRegionLater, box(c.IL, K, c.IR, K + 34 * s)});
  if (screen != kScreenChoose) return;

  const double R = K + 46 * s;
  const double boxLeft = right_to_left() ? c.IR - 18 * s : c.IL;
  ShapeItem tickBox{.left = boxLeft,
                    .top = R + 3 * s,
                    .width = 18 * s,
                    .height = 18 * s,
                    .radius = 5 * s,
                    .fill = state.dontAskAgain ? kInk : kWhite,
                    .outline = state.dontAskAgain ? kInk : RGB(0xAA, 0xAA, 0xB2),
                    .outlineWidth = std::max(1.5 * s, 1.0)};
  layout.shapes.push_back(tickBox);
  layout.tick = state.dontAskAgain;
  layout.tickLeft = boxLeft;
  layout.tickTop = R + 3 * s;
  const RECT label = right_to_left() ? box(c.IL, R, c.IR - 26 * s, R + 24 * s)
                                     : box(c.IL + 26 * s, R, c.IR, R + 24 * s);
  layout.texts.push_back({.rect = label, .text = text_of(L"다시 안 뜨게 하기")});
  layout.regions.push_back({kRegionDontAskAgain, box(c.IL, R, c.IR, R + 24 * s)});
  layout.texts.push_back({.rect = box(c.IL, R + 30 * s, c.IR, R + 30 * s + t.hN + 2 * s),
                          .text = t.note,
                          .size = 12.5F,
                          .color = kMuted,
                          .format = kWrapped});
}

void draw_text(HDC dc, Fonts& fonts, const TextItem& item) {
  if (item.text.empty()) return;
  SelectObject(dc, fonts.get(item.size, item.weight));
  SetTextColor(dc, item.color);
  RECT rect = item.rect;
  DrawTextW(dc, item.text.c_str(), static_cast<int>(item.text.size()), &rect, format_of(item));
}

void draw_pointer(Gdiplus::Graphics& graphics, POINT tip, double s) {
  const double u = std::max(s, 1.0);
  const double points[7][2] = {{0, 0},     {0, 17}, {4.5, 13}, {7.5, 19.5},
                               {10, 18.5}, {7, 12}, {12.5, 12}};
  Gdiplus::PointF arrow[7];
  for (int index = 0; index < 7; ++index) {
    arrow[index] = {static_cast<Gdiplus::REAL>(tip.x + points[index][0] * u),
                    static_cast<Gdiplus::REAL>(tip.y + points[index][1] * u)};
  }
  const Gdiplus::SolidBrush fill(color(kInk));
  const Gdiplus::Pen outline(color(kWhite), static_cast<Gdiplus::REAL>(1.2 * u));
  graphics.FillPolygon(&fill, arrow, 7);
  graphics.DrawPolygon(&outline, arrow, 7);
}

bool make_surface(LockEnrollmentPrompt::RenderCache& cache, int width, int height) {
  if (cache.surfaceDc && cache.width == width && cache.height == height) return true;
  cache.releaseSurface();
  BITMAPINFO info{};
  info.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER),
                    .biWidth = width,
                    .biHeight = -height,
                    .biPlanes = 1,
                    .biBitCount = 32,
                    .biCompression = BI_RGB};
  cache.surfaceDc = CreateCompatibleDC(nullptr);
  if (!cache.surfaceDc) return false;
  cache.surfaceBitmap =
      CreateDIBSection(cache.surfaceDc, &info, DIB_RGB_COLORS, &cache.bits, nullptr, 0);
  if (!cache.surfaceBitmap || !cache.bits) {
    cache.releaseSurface();
    return false;
  }
  cache.surfaceOld = SelectObject(cache.surfaceDc, cache.surfaceBitmap);
  cache.width = width;
  cache.height = height;
  cache.drawn = false;
  return true;
}

void capture_background(LockEnrollmentPrompt::RenderCache& cache, const RECT& rect, int width,
                        int height) {
  HDC screen = GetDC(nullptr);
  if (!screen) {
    cache.releaseBackground();
    return;
  }
  const ScopeExit release([screen] { ReleaseDC(nullptr, screen); });
  const int w = std::max(1, width / 32);
  const int h = std::max(1, height / 32);
  if (!cache.backgroundDc || cache.backgroundWidth != w || cache.backgroundHeight != h) {
    cache.releaseBackground();
    cache.backgroundDc = CreateCompatibleDC(screen);
    cache.backgroundBitmap = CreateCompatibleBitmap(screen, w, h);
    if (!cache.backgroundDc || !cache.backgroundBitmap) {
      cache.releaseBackground();
      return;
    }
    cache.backgroundOld = SelectObject(cache.backgroundDc, cache.backgroundBitmap);
    cache.backgroundWidth = w;
    cache.backgroundHeight = h;
  }
  SetStretchBltMode(cache.backgroundDc, HALFTONE);
  SetBrushOrgEx(cache.backgroundDc, 0, 0, nullptr);
  cache.backgroundValid = StretchBlt(cache.backgroundDc, 0, 0, w, h, screen, rect.left, rect.top,
                                     width, height, SRCCOPY) != FALSE;
}

}  // namespace

void drawLockEnrollmentPrompt(LockEnrollmentPrompt& prompt,
                              const LockEnrollmentPrompt::Snapshot& state, bool caretOn) {
  LockEnrollmentPrompt::RenderCache& cache = prompt.renderCache();
  HDC dc = cache.surfaceDc;
  const int W = cache.width;
  const int H = cache.height;
  const double s = std::max(0.5, std::min(H, W * 9 / 16) / 1080.0);
  Fonts fonts(s);
  const bool offer = state.screen >= kScreenChoose && state.screen <= kScreenNoPassword;

  OfferTexts texts;
  double ch = password_card_height(state) * s;
  if (offer) {
    const double iw = std::min(460 * s, W - 32 * s) - 48 * s;
    texts.heading = text_of(L"잠금 화면에서도 펠마르으로 접속할 수 있게 할까요?");
    texts.body = text_of(state.screen == kScreenChoose
                             ? L"등록하면 PC가 잠겨 있어도 이 기기에서 잠금을 풀고 쓸 수 있어요."
                         : state.screen == kScreenWindowsHello
                             ? L"Windows 확인 창이 뜨면 이 PC의 PIN을 입력해 주세요."
                             : L"이 PC에는 Windows 비밀번호가 없어서 바로 등록할 수 있어요.");
    texts.note = text_of(L"나중에 PC의 펠마르에서 ‘승인된 기기’로 가면 다시 등록할 수 있어요.");
    texts.hH = measure(dc, fonts, texts.heading, 16.5F, kBold, iw);
    texts.hB = measure(dc, fonts, texts.body, 13.5F, kRegular, iw);
    texts.hM = state.message.empty() ? 0
                                     : measure(dc, fonts, state.message, 12.5F, kRegular, iw) +
                                           static_cast<int>(10 * s);
    texts.hN = measure(dc, fonts, texts.note, 12.5F, kRegular, iw);
    texts.g = state.screen == kScreenChoose ? texts.hH + 8 * s : 0;
    ch = 224 * s + texts.g + texts.hB + texts.hM +
         (state.screen == kScreenWindowsHello ? 52 * s : 0) +
         (state.screen == kScreenChoose ? 42 * s + texts.hN : 0);
  }
  const Card c = card_for(W, H, s, ch);

  Layout layout;
  if (offer) {
    offer_layout(layout, c, state, texts);
  } else {
    password_layout(layout, c, state);
  }

  // The page, the blurred screen, the veil, the card and its controls.
  const HBRUSH page = CreateSolidBrush(kPage);
  const RECT whole{0, 0, W, H};
  FillRect(dc, &whole, page);
  DeleteObject(page);
  {
    Gdiplus::Graphics graphics(dc);
    if (cache.backgroundValid) {
      Gdiplus::Bitmap background(cache.backgroundBitmap, nullptr);
      graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBilinear);
      graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
      Gdiplus::ImageAttributes attributes;
      attributes.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
      graphics.DrawImage(&background, Gdiplus::Rect(0, 0, W, H), 0, 0, cache.backgroundWidth,
                         cache.backgroundHeight, Gdiplus::UnitPixel, &attributes);
    }
    graphics.SetSmoothingMode(static_cast<Gdiplus::SmoothingMode>(4));
    graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    const Gdiplus::SolidBrush veil(color(kPage, 0x96));
    graphics.FillRectangle(&veil, 0, 0, W, H);
    for (int k = 1; k <= 8; ++k) {
      const double d = 3 * k * s;
      fill_shape(graphics, {.left = c.L - d,
                            .top = c.T - d + 10 * s,
                            .width = c.cw + 2 * d,
                            .height = c.ch + 2 * d,
                            .radius = 22 * s + d,
                            .fill = RGB(0, 0, 0),
                            .alpha = static_cast<BYTE>(9 - k)});
    }
    fill_shape(graphics, {.left = c.L,
                          .top = c.T,
                          .width = c.cw,
                          .height = c.ch,
                          .radius = 22 * s,
                          .fill = kWhite,
                          .outline = RGB(0xE6, 0xE6, 0xEA),
                          .outlineWidth = std::max(s, 1.0)});
    const double tileLeft = c.L + 24 * s;
    const double tileTop = c.T + 24 * s;
    fill_shape(graphics, {.left = tileLeft,
                          .top = tileTop,
                          .width = 56 * s,
                          .height = 56 * s,
                          .radius = 16 * s,
                          .fill = kTile});
    Gdiplus::Pen monitor(color(kInk), static_cast<Gdiplus::REAL>(std::max(1.8 * s, 1.0)));
    monitor.SetLineJoin(Gdiplus::LineJoinRound);
    monitor.SetStartCap(Gdiplus::LineCapRound);
    monitor.SetEndCap(Gdiplus::LineCapRound);
    const double screenLeft = tileLeft + 14 * s;
    const double screenTop = tileTop + 15 * s;
    Gdiplus::GraphicsPath screen;
    rounded(screen, screenLeft, screenTop, 28 * s, 19 * s, 3 * s);
    graphics.DrawPath(&monitor, &screen);
    const auto mid = static_cast<Gdiplus::REAL>(screenLeft + 14 * s);
    const auto bottom = static_cast<Gdiplus::REAL>(screenTop + 19 * s);
    graphics.DrawLine(&monitor, mid, bottom, mid, static_cast<Gdiplus::REAL>(bottom + 5 * s));
    const auto base = static_cast<Gdiplus::REAL>(bottom + 5.5 * s);
    graphics.DrawLine(&monitor, static_cast<Gdiplus::REAL>(mid - 7 * s), base,
                      static_cast<Gdiplus::REAL>(mid + 7 * s), base);
    for (const ShapeItem& shape : layout.shapes) fill_shape(graphics, shape);
    if (layout.tick) {
      const Gdiplus::Pen tick(color(kWhite), static_cast<Gdiplus::REAL>(std::max(2 * s, 1.0)));
      const Gdiplus::PointF points[3] = {{static_cast<Gdiplus::REAL>(layout.tickLeft + 4.5 * s),
                                          static_cast<Gdiplus::REAL>(layout.tickTop + 9.5 * s)},
                                         {static_cast<Gdiplus::REAL>(layout.tickLeft + 8 * s),
                                          static_cast<Gdiplus::REAL>(layout.tickTop + 13 * s)},
                                         {static_cast<Gdiplus::REAL>(layout.tickLeft + 13.5 * s),
                                          static_cast<Gdiplus::REAL>(layout.tickTop + 5.5 * s)}};
      graphics.DrawLines(&tick, points, 3);
    }
  }

  // The texts.
  SetBkMode(dc, TRANSPARENT);
  std::wstring subtitle = state.subtitle.empty() ? text_of(L"이 컴퓨터") : state.subtitle;
  if (!state.title.empty()) subtitle += L"  ·  " + state.title;
  draw_text(dc, fonts,
            {.rect = box(c.IL + 70 * s, c.T + 28 * s, c.IR, c.T + 54 * s),
             .text = text_of(L"Windows 컴퓨터 등록"),
             .size = 21,
             .weight = kBold});
  draw_text(dc, fonts,
            {.rect = box(c.IL + 70 * s, c.T + 56 * s, c.IR, c.T + 76 * s),
             .text = std::move(subtitle),
             .color = kMuted});
  for (const TextItem& item : layout.texts) draw_text(dc, fonts, item);

  double textLeft = c.IL + 16 * s;
  double caretX = textLeft;
  if (layout.field) {
    TextItem& field = *layout.field;
    SelectObject(dc, fonts.get(field.size, field.weight));
    SIZE extent{};
    GetTextExtentPoint32W(dc, field.text.c_str(), static_cast<int>(field.text.size()), &extent);
    caretX = std::min(textLeft + extent.cx + 2 * s, layout.caretRight);
    draw_text(dc, fonts, field);
    wipe(field.text);
  }
  if (layout.caret && caretOn) {
    const HBRUSH ink = CreateSolidBrush(kInk);
    const RECT bar = box(caretX, layout.fieldMiddle - 10 * s, caretX + std::max(1.0, 1.5 * s),
                         layout.fieldMiddle + 10 * s);
    FillRect(dc, &bar, ink);
    DeleteObject(ink);
  }

  if (state.pointerKnown) {
    Gdiplus::Graphics graphics(dc);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    draw_pointer(graphics, state.pointer, s);
  }
  GdiFlush();
  auto* pixels = static_cast<std::uint32_t*>(cache.bits);
  for (std::size_t index = 0; index < static_cast<std::size_t>(W) * H; ++index) {
    pixels[index] |= 0xFF000000U;
  }
  prompt.replaceRegions(std::move(layout.regions));
}

const void* render_enrollment_prompt(LockEnrollmentPrompt& prompt, const RECT& rect) {
  const std::int64_t width = std::int64_t{rect.right} - rect.left;
  const std::int64_t height = std::int64_t{rect.bottom} - rect.top;
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return nullptr;
  std::optional<LockEnrollmentPrompt::Snapshot> state = prompt.snapshotFor({rect.left, rect.top});
  if (!state) return nullptr;
  const ScopeExit forget([&state] { wipe(state->typed); });
  LockEnrollmentPrompt::RenderCache& cache = prompt.renderCache();
  if (!make_surface(cache, static_cast<int>(width), static_cast<int>(height))) return nullptr;
  start_prompt_gdiplus();

  const ULONGLONG tick = GetTickCount64();
  const bool caretOn = (tick / kCaretMilliseconds) % 2 == 0;
  bool captured = false;
  if (!cache.backgroundValid || tick - cache.backgroundTick >= kBackgroundMilliseconds) {
    cache.backgroundTick = tick;
    capture_background(cache, rect, static_cast<int>(width), static_cast<int>(height));
    captured = true;
  }
  const bool unchanged = cache.drawn && cache.lastGeneration == state->generation &&
                         cache.lastPointerEvents == state->pointerEvents &&
                         cache.lastCaretOn == caretOn;
  if (captured || !unchanged) {
    drawLockEnrollmentPrompt(prompt, *state, caretOn);
    cache.lastGeneration = state->generation;
    cache.lastPointerEvents = state->pointerEvents;
    cache.lastCaretOn = caretOn;
    cache.drawn = true;
  }
  return cache.bits;
}

}  // namespace pelmar
