#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace stand_in {

// Setting "display": an object with any of these members.
struct Display {
  static Display current();
  bool operator==(const Display&) const = default;

  // Degrees by which the panel's picture must be turned clockwise to give the desktop.
  int rotation = 0;
  bool hdr = false;
  int whiteMilli = 1000;
  // False is a pulled cable: the output stays, without a monitor.
  bool plugged = true;
  // False takes the output off the desktop.
  bool attached = true;
  // Another number is another monitor under the same name.
  int connector = 0;
  // The source also drives a second monitor.
  bool mirrored = false;
  // It belongs to Pelmar's virtual display adapter.
  bool isVirtual = false;
  // "virtualDevice": true makes the display the virtual one, on the desktop only while the
  // software device exists: a PC without a monitor whose service has created the device. With
  // "otherOutput": true as well, the display is an output without a monitor while there is no
  // device, and becomes the virtual display when the device appears.
};

// Whether the software device exists now, and the resolutions its driver read when it started
// (software_device.cpp).
bool software_device_present();
std::vector<std::pair<int, int>> software_device_resolutions();
// The size of the PC's screen, at which the desktop starts.
SIZE screen_size();

struct Picture {
  bool operator==(const Picture&) const = default;

  int width = 0;
  int height = 0;
  // Top-down BGRA.
  std::vector<std::uint32_t> pixels;
};

// A change of mode that the display is still taking up. No page says that duplication refuses or
// keeps the old mode for any time after a change, nor how long: both are the setting
// "mode-change": {"settleMs": 2000, "duplication": "unsupported"}, which says how long it lasts
// (2 s unless set, the rig's choice) and what DuplicateOutput does meanwhile: "unsupported" refuses
// with DXGI_ERROR_UNSUPPORTED (the refusal after which the DuplicateOutput page says to call again
// on a mode change), "old-mode" gives a duplication of the old mode. Without the setting nothing
// settles: a duplication is lost at the change and the next one has the new mode. A program must
// cope with any length, or none. Empty once the mode has settled.
struct ModeSettling {
  SIZE previous{};
  bool refuses = true;
};
std::optional<ModeSettling> mode_settling();
// From `previous`, now, with the configuration reporting `reported` meanwhile. A change while one
// settles starts again from the mode that the panel still shows, and one while the configuration
// lags from the mode that it still reports.
void begin_mode_settling(SIZE previous, SIZE reported);

// The display's geometry as the programs read it while it lags behind a change of mode: the size
// that they are told, and Wine's size now. No page says that the configuration lags behind the
// call that changed it; this is a setting, off by default. With "mode-change" {"configuration":
// "old-mode", "configurationMs": N} every read of the desktop's geometry (ENUM_CURRENT_SETTINGS,
// the source mode of QueryDisplayConfig, the output's desktop rectangle, the monitor's rectangles,
// the screen metrics) keeps the old size for N ms (settleMs unless set) after the change; "new",
// the default, has the new size at once.
struct ConfiguredSize {
  SIZE shown{};
  SIZE actual{};
};
std::optional<ConfiguredSize> lagging_configuration();
// A rectangle of the display with its far edges where the configuration puts them now.
RECT as_configured(RECT rect, const ConfiguredSize& size);
// The same, when the configuration lags; otherwise `rect`.
RECT as_configured(const RECT& rect);

// Another size than `asked` and the current one that the display lists (display_model.cpp): the
// largest smaller one, else the smallest larger one.
std::optional<SIZE> other_listed_size(const wchar_t* device, SIZE asked);

// Whether an active display path has this source (display_config.cpp).
bool is_active_source(const LUID& adapter, UINT32 id);

// The scale step that the display model holds now; empty unless setting "dpi-steps" is set.
std::optional<std::int32_t> read_dpi_step();
void write_dpi_step(std::int32_t step);

// What the simulated screen shows there now.
Picture read_screen(const RECT& rect);

bool is_secure_desktop_shown();
// Only LocalSystem, on the Winlogon desktop, duplicates a secure desktop.
bool secure_desktop_out_of_reach();
// Whether the display configuration refuses this program: a secure desktop out of its reach, or a
// session that the console is not attached to (console.cpp).
bool console_displays_out_of_reach();

}  // namespace stand_in
