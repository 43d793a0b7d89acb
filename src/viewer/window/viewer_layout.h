#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

// Where the viewer window's parts go, and what its quality choices are. Plain arithmetic, in the
// pixels of a window at `dpi`.
namespace pelmar {

int scale_for_dpi(int length, UINT dpi);

// The toolbar buttons in their order of placement.
enum class ToolbarButton { koreanEnglish, backToThisPc, appSwitcher, settings, fullscreen, end };
constexpr std::size_t kToolbarButtons = 6;

struct WindowLayout {
  RECT toggle{};
  RECT status{};
  RECT monitors{};
  std::array<RECT, kToolbarButtons> buttons{};
  RECT password{};
  RECT unlock{};
  RECT surface{};
};

struct WindowLayoutInput {
  int clientWidth = 0;
  int clientHeight = 0;
  UINT dpi = 96;
  bool fullscreen = false;
  bool toolbarShown = false;
  bool monitorsShown = false;
  bool passwordShown = false;
  // Each button's text in its font, in pixels. A button is widened where its text needs it.
  std::array<int, kToolbarButtons> textWidths{};
};

WindowLayout layout_window(const WindowLayoutInput& input);

struct FullscreenToolbarLayout {
  RECT toggle{};
  // "한/영", "내 PC로", "설정", "전체화면 나가기".
  std::array<RECT, 4> buttons{};
  SIZE size{};
};

// `textWidths`: each button's text in its font, in pixels.
FullscreenToolbarLayout layout_fullscreen_toolbar(int clientWidth, UINT dpi, bool collapsed,
                                                  const std::array<int, 4>& textWidths = {});

// Where the toolbar goes in the main window's client area: `fraction` of the room left free.
POINT place_in_free_room(SIZE client, SIZE toolbar, UINT dpi, double fractionX, double fractionY);
// The fractions that put the toolbar's top-left corner at `point`, clamped to the room.
void fractions_for_point(SIZE client, SIZE toolbar, UINT dpi, POINT point, double& fractionX,
                         double& fractionY);

// The choices of the quality sliders.
enum class VideoChoice { longEdge, bitrate, frameRate };
std::vector<int> long_edge_choices(bool isMac);
std::vector<int> bitrate_choices(bool isMac);
// A Windows host's "windowsVideoFrameRates", when it is acceptable.
std::vector<int> frame_rate_choices(bool isMac, const Json& capabilities);
// Whether a Mac fits its display to the window and sets its desktop scale on request.
bool display_fit_supported(const Json& capabilities);
std::wstring video_choice_label(VideoChoice choice, int value);
// The position of `value`, or the middle one.
int choice_index(const std::vector<int>& choices, int value);

std::wstring scale_label(int percent);
int scale_percent_at(bool isMac, int position);
int scale_position_of(bool isMac, int percent);

// Counts the presses of a double and triple click.
class ClickCounter {
 public:
  // `time` is the message time in milliseconds.
  int press(std::uint32_t time, POINT point, std::uint32_t doubleClickTime, SIZE doubleClickArea);

 private:
  int count_ = 0;
  std::uint32_t time_ = 0;
  POINT point_{};
  bool pressed_ = false;
};

}  // namespace pelmar
