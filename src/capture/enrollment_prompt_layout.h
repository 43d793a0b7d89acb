#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/lock_enrollment_prompt.h"

// Where the enrollment prompt's card puts its shapes, texts and regions on each screen; the
// drawing paints what is laid out here.
namespace pelmar::enrollment_prompt {

inline constexpr COLORREF kInk = RGB(0x14, 0x14, 0x16);
inline constexpr COLORREF kMuted = RGB(0x6C, 0x6C, 0x74);
inline constexpr COLORREF kFaint = RGB(0x9E, 0x96, 0x96);
inline constexpr COLORREF kRed = RGB(0xD7, 0x37, 0x37);
inline constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
inline constexpr COLORREF kPage = RGB(0xF7, 0xF7, 0xF7);
inline constexpr COLORREF kTile = RGB(0xEE, 0xEE, 0xF0);
inline constexpr COLORREF kField = RGB(0xF2, 0xF2, 0xF4);

enum Weight : int { kRegular = 400, kSemibold = 600, kBold = 700 };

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

struct Card {
  double s, W, H, cw, ch, L, T, IL, IR, iw;
};

struct OfferTexts {
  std::wstring heading, body, note;
  int hH = 0, hB = 0, hM = 0, hN = 0;
  double g = 0;
};

std::wstring_view ui_language_tag();
bool right_to_left();
std::wstring text_of(const wchar_t* key);
LONG px(double value);
RECT box(double left, double top, double right, double bottom);
Card card_for(int width, int height, double s, double ch);
void password_layout(Layout& layout, const Card& c, const LockEnrollmentPrompt::Snapshot& state);
double password_card_height(const LockEnrollmentPrompt::Snapshot& state);
void offer_layout(Layout& layout, const Card& c, const LockEnrollmentPrompt::Snapshot& state,
                  const OfferTexts& t);

}  // namespace pelmar::enrollment_prompt
