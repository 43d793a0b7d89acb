#include "shell/pages/device_row.h"

#include "i18n/localize.h"
#include "i18n/user_text.h"
#include "shell/ui/button_painter.h"

namespace pelmar {
namespace {

constexpr std::size_t kShownIdLength = 8;
constexpr UINT kOneLine = DT_SINGLELINE | DT_END_ELLIPSIS;

struct Presence {
  const wchar_t* word;
  const wchar_t* suffix;
  COLORREF dot;
};

Presence presence_of(const Json& row) {
  constexpr COLORREF kAmber = RGB(203, 147, 53);
  const std::optional<std::string> status = json_string(row, "connectionStatus");
  if (status == "online") return {localize(L"온라인"), localize(L" · 온라인"), RGB(44, 151, 101)};
  if (status == "offline") {
    return {localize(L"오프라인"), localize(L" · 오프라인"), RGB(146, 154, 169)};
  }
  if (status == "disabled") {
    return {localize(L"원격 접속 꺼짐"), localize(L" · 원격 접속 꺼짐"), kAmber};
  }
  return {localize(L"상태 확인 필요"), localize(L" · 상태 확인 필요"), kAmber};
}

std::wstring row_platform(const Json& row) {
  return device_row_label(row.value("platform", std::string()));
}

RECT within(const Theme& theme, const RECT& card, const Box& box) {
  RECT rect = theme.pixels(box);
  OffsetRect(&rect, card.left, card.top);
  return rect;
}

void draw_monitor_icon(const Theme& theme, HDC dc, const RECT& card) {
  const Palette& palette = theme.palette();
  theme.fillRoundRect(dc, within(theme, card, {12, 9, 40, 40}), palette.deviceTile, 10,
                      Theme::Outline::none);
  theme.fillRoundRect(dc, within(theme, card, {20, 18, 24, 18}), palette.deviceScreen, 3,
                      Theme::Outline::none);
  const GdiObject<HPEN> pen(CreatePen(PS_SOLID, theme.pixels(2), palette.deviceScreen));
  const Selection withPen(dc, pen.get());
  for (const Box& stroke : {Box{32, 36, 0, 5}, Box{26, 41, 12, 0}}) {
    const RECT ends = within(theme, card, stroke);
    MoveToEx(dc, ends.left, ends.top, nullptr);
    LineTo(dc, ends.right, ends.bottom);
  }
}

void draw_focus(const Theme& theme, const DRAWITEMSTRUCT& item) {
  const RECT rect = inflated(item.rcItem, -2, -2);
  if (theme.highContrast()) {
    DrawFocusRect(item.hDC, &rect);
    return;
  }
  const GdiObject<HPEN> pen(CreatePen(PS_SOLID, 1, theme.palette().accent));
  const Selection withPen(item.hDC, pen.get());
  const Selection withBrush(item.hDC, GetStockObject(NULL_BRUSH));
  RoundRect(item.hDC, rect.left, rect.top, rect.right, rect.bottom, theme.pixels(16),
            theme.pixels(16));
}

}  // namespace

bool is_computer(const Json& row) {
  const std::string platform = row.value("platform", std::string());
  return platform == "Windows" || platform == "macOS";
}

std::wstring row_name(const Json& row) {
  return device_row_label(row.value("name", std::string()));
}

std::wstring device_item_text(const Json& row, bool withId) {
  std::wstring text = row_name(row) + L" · " + row_platform(row);
  if (const std::string id = row_id(row); withId && id.size() >= kShownIdLength) {
    text += L" · " + device_row_label(id.substr(id.size() - kShownIdLength));
  }
  if (is_this_pc(row)) return text + localize(L" (이 PC)");
  return row.contains("connectionStatus") ? text + presence_of(row).suffix : text;
}

void draw_device_card(const Theme& theme, const DRAWITEMSTRUCT& item, const Json& row) {
  const HDC dc = item.hDC;
  const Palette& palette = theme.palette();
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  const bool onHighlight = selected && theme.highContrast();
  const COLORREF primary = onHighlight ? palette.textOnAccent : palette.primaryText;
  const COLORREF secondary = onHighlight ? palette.textOnAccent : palette.secondaryText;
  const Presence presence = presence_of(row);

  RECT card = item.rcItem;
  card.bottom -= theme.pixels(6);
  const int width = theme.dips(card.right - card.left);
  theme.fillRoundRect(dc, card, selected ? palette.selectedRow : palette.card, 10,
                      Theme::Outline::border);
  draw_monitor_icon(theme, dc, card);
  theme.drawText(dc, row_name(row), within(theme, card, {64, 8, width - 96, 22}), Font::section,
                 primary, kOneLine);
  theme.fillRoundRect(dc, within(theme, card, {64, 39, 6, 6}),
                      theme.highContrast() ? palette.primaryText : presence.dot, 3,
                      Theme::Outline::none);
  const wchar_t* word = is_this_pc(row) ? localize(L"이 PC") : presence.word;
  theme.drawText(dc, row_platform(row) + L" · " + word,
                 within(theme, card, {76, 34, width - 108, 20}), Font::small, secondary, kOneLine);
  theme.drawText(dc, L"\uE76C", within(theme, card, {width - 26, 0, 16, 58}), Font::icon, secondary,
                 DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  if (shows_focus(item)) draw_focus(theme, item);
}

}  // namespace pelmar
