#include "viewer/window/viewer_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr int kToolbarWidths[kToolbarButtons] = {94, 110, 94, 72, 100, 94};
constexpr int kFullscreenWidths[4] = {94, 110, 72, 138};
constexpr int kAcceptedFrameRates[] = {15, 30, 60, 90, 120};
constexpr std::size_t kMaxFrameRates = 5;

RECT rect_at(int x, int y, int width, int height) { return {x, y, x + width, y + height}; }

// The room that a push button leaves around its text.
constexpr int kButtonTextMargin = 24;

// A button keeps its width unless its translated text would be cut off in it.
int button_width(int width, int textWidth, UINT dpi) {
  const int needed = textWidth > 0 ? textWidth + scale_for_dpi(kButtonTextMargin, dpi) : 0;
  return std::max(scale_for_dpi(width, dpi), needed);
}

}  // namespace

int scale_for_dpi(int length, UINT dpi) {
  return MulDiv(length, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

WindowLayout layout_window(const WindowLayoutInput& input) {
  const auto s = [&](int length) { return scale_for_dpi(length, input.dpi); };
  WindowLayout layout;
  int y = 0;
  if (!input.fullscreen) {
    layout.toggle = rect_at(s(6), s(3), s(32), s(28));
    const int monitorWidth = input.monitorsShown ? s(170) : 0;
    layout.status =
        rect_at(s(42), s(7), std::max(s(100), input.clientWidth - s(50) - monitorWidth), s(24));
    layout.monitors = rect_at(input.clientWidth - s(8) - s(170), s(4), s(170), s(220));
    y = s(34);
    if (input.toolbarShown) {
      y = s(36);
      int x = s(8);
      for (std::size_t i = 0; i < kToolbarButtons; ++i) {
        const int width = button_width(kToolbarWidths[i], input.textWidths[i], input.dpi);
        if (x + width > input.clientWidth - s(8) && x > s(8)) {
          x = s(8);
          y += s(38);
        }
        layout.buttons[i] = rect_at(x, y, width, s(32));
        x += width + s(6);
      }
      y += s(40);
    }
    if (input.passwordShown) {
      y += s(4);
      layout.password = rect_at(s(8), y, s(160), s(30));
      layout.unlock = rect_at(s(174), y, s(116), s(30));
      y += s(34);
    }
  }
  layout.surface =
      rect_at(0, y, std::max(input.clientWidth, 1), std::max(input.clientHeight - y, 1));
  return layout;
}

FullscreenToolbarLayout layout_fullscreen_toolbar(int clientWidth, UINT dpi, bool collapsed,
                                                  const std::array<int, 4>& textWidths) {
  const auto s = [&](int length) { return scale_for_dpi(length, dpi); };
  FullscreenToolbarLayout layout;
  layout.toggle = rect_at(s(4), s(4), s(36), s(34));
  if (collapsed) {
    layout.size = {s(44) + 2, s(44)};
    return layout;
  }
  const int available = std::max(clientWidth - 2 * s(12), s(44));
  int x = s(44);
  int y = s(4);
  int right = s(40);
  for (std::size_t i = 0; i < layout.buttons.size(); ++i) {
    const int width =
        std::min(button_width(kFullscreenWidths[i], textWidths[i], dpi), available - s(10));
    if (x + s(6) + width > available && x > s(4)) {
      x = s(4);
      y += s(38);
    }
    layout.buttons[i] = rect_at(x, y, width, s(34));
    right = std::max<int>(right, layout.buttons[i].right);
    x += width + s(4);
  }
  const int inner = std::max(right + s(4), s(44));
  layout.size = {inner + 2, y + s(40)};
  return layout;
}

namespace {

SIZE free_room(SIZE client, SIZE toolbar, UINT dpi) {
  const int margin = scale_for_dpi(12, dpi);
  return {std::max<LONG>(client.cx - 2 * margin - toolbar.cx, 0),
          std::max<LONG>(client.cy - 2 * margin - toolbar.cy, 0)};
}

}  // namespace

POINT place_in_free_room(SIZE client, SIZE toolbar, UINT dpi, double fractionX, double fractionY) {
  const int margin = scale_for_dpi(12, dpi);
  const SIZE room = free_room(client, toolbar, dpi);
  return {margin + static_cast<LONG>(std::lround(room.cx * fractionX)),
          margin + static_cast<LONG>(std::lround(room.cy * fractionY))};
}

void fractions_for_point(SIZE client, SIZE toolbar, UINT dpi, POINT point, double& fractionX,
                         double& fractionY) {
  const int margin = scale_for_dpi(12, dpi);
  const SIZE room = free_room(client, toolbar, dpi);
  if (room.cx > 0) fractionX = std::clamp(double(point.x - margin) / room.cx, 0.0, 1.0);
  if (room.cy > 0) fractionY = std::clamp(double(point.y - margin) / room.cy, 0.0, 1.0);
}

std::vector<int> long_edge_choices(bool isMac) {
  if (isMac) return {1280, 1920, 2560, 3200, 4096};
  return {0, 1280, 1920, 2560, 3840};
}

std::vector<int> bitrate_choices(bool isMac) {
  if (isMac) return {5'000'000, 10'000'000, 15'000'000, 20'000'000, 30'000'000};
  return {5'000'000, 7'500'000, 10'000'000, 15'000'000, 25'000'000, 50'000'000, 100'000'000};
}

bool display_fit_supported(const Json& capabilities) {
  return capabilities.is_object() && json_bool(capabilities, "supportsDisplayFit") == true &&
         json_bool(capabilities, "supportsDesktopScale") == true &&
         json_equals_one(capabilities, "tabletViewportScaleVersion");
}

std::vector<int> frame_rate_choices(bool isMac, const Json& capabilities) {
  if (isMac) return {15, 30, 60, 90, 120};
  const Json* offered = json_member(capabilities, "windowsVideoFrameRates");
  if (!offered) return {30, 60, 120};
  if (!offered->is_array() || offered->size() > kMaxFrameRates) return {};
  std::vector<int> rates;
  for (const Json& rate : *offered) {
    if (!rate.is_number_integer() ||
        std::ranges::find(kAcceptedFrameRates, rate.get<std::int64_t>()) ==
            std::end(kAcceptedFrameRates)) {
      return {};
    }
    rates.push_back(rate.get<int>());
  }
  return rates;
}

std::wstring video_choice_label(VideoChoice choice, int value) {
  switch (choice) {
    case VideoChoice::longEdge:
      return value == 0 ? localize(L"원본") : std::to_wstring(value) + L" px";
    case VideoChoice::bitrate:
      return value == 7'500'000 ? L"7.5 Mbps" : std::to_wstring(value / 1'000'000) + L" Mbps";
    case VideoChoice::frameRate:
      return std::to_wstring(value) + L" FPS";
  }
  return {};
}

int choice_index(const std::vector<int>& choices, int value) {
  const auto found = std::ranges::find(choices, value);
  if (found != choices.end()) return static_cast<int>(found - choices.begin());
  return static_cast<int>(choices.size() / 2);
}

std::wstring scale_label(int percent) {
  return percent == 0 ? localize(L"기존 배율") : std::to_wstring(percent) + L"%";
}

int scale_percent_at(bool isMac, int position) {
  if (!isMac) return position * 25 + 100;
  return position >= 1 && position <= 5 ? position * 25 + 75 : 0;
}

int scale_position_of(bool isMac, int percent) {
  if (isMac) return percent == 0 ? 0 : (percent - 100) / 25 + 1;
  return (std::clamp(percent, 100, 200) - 100) / 25;
}

int ClickCounter::press(std::uint32_t time, POINT point, std::uint32_t doubleClickTime,
                        SIZE doubleClickArea) {
  const bool again = pressed_ && time - time_ <= doubleClickTime &&
                     std::abs(point.x - point_.x) <= doubleClickArea.cx / 2 &&
                     std::abs(point.y - point_.y) <= doubleClickArea.cy / 2;
  count_ = again ? count_ % 3 + 1 : 1;
  time_ = time;
  point_ = point;
  pressed_ = true;
  return count_;
}

}  // namespace pelmar
