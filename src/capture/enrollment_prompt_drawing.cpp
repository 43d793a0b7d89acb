#include <objidl.h>
// GDI+ needs the header above first.
#include <gdiplus.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/bitmap_info.h"
#include "base/crypto.h"
#include "base/handles.h"
#include "base/scope_exit.h"
#include "capture/enrollment_prompt_layout.h"
#include "capture/gdiplus_session.h"
#include "capture/lock_enrollment_prompt.h"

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

using namespace enrollment_prompt;

constexpr int kMaxSide = 16384;
constexpr ULONGLONG kBackgroundMilliseconds = 1000;
constexpr ULONGLONG kCaretMilliseconds = 530;

const wchar_t* font_face() {
  const std::wstring_view tag = ui_language_tag();
  if (tag == L"ko") return L"Malgun Gothic";
  if (tag == L"ja") return L"Yu Gothic UI";
  if (tag == L"zh-Hant") return L"Microsoft JhengHei UI";
  if (tag == L"zh-Hans") return L"Microsoft YaHei UI";
  if (tag == L"th") return L"Leelawadee UI";
  return L"Segoe UI";
}

Gdiplus::Color color(COLORREF value, BYTE alpha = 255) {
  return {alpha, GetRValue(value), GetGValue(value), GetBValue(value)};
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
  const BITMAPINFO info = top_down_bitmap_info(width, height);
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
  start_gdiplus();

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
