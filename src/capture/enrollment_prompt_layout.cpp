#include "capture/enrollment_prompt_layout.h"

#include <algorithm>

#include "i18n/language.h"
#include "i18n/localize.h"

namespace pelmar::enrollment_prompt {
namespace {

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

}  // namespace

std::wstring_view ui_language_tag() { return languages()[ui_language_index()].tag; }

bool right_to_left() {
  const std::wstring_view tag = ui_language_tag();
  return tag == L"ar" || tag == L"fa" || tag == L"he";
}

std::wstring text_of(const wchar_t* key) { return localize(key); }

LONG px(double value) { return static_cast<LONG>(value); }

RECT box(double left, double top, double right, double bottom) {
  return {px(left), px(top), px(right), px(bottom)};
}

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

}  // namespace pelmar::enrollment_prompt
