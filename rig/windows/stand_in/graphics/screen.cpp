#include "rig/windows/stand_in/graphics/screen.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/handles.h"
#include "rig/windows/stand_in/console.h"
#include "rig/windows/stand_in/identity.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// The X server's frame buffer: an XWD header, and the pixels at the end of the file.
struct FrameBuffer {
  FrameBuffer() {
    const pelmar::Handle file(CreateFileW(LR"(Z:\run\pc\Xvfb_screen0)", GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    const pelmar::Handle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    const pelmar::ByteSpan bytes(
        static_cast<const BYTE*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0)),
        GetFileSize(file.get(), nullptr));
    width = static_cast<LONG>(pelmar::read_big_endian<std::uint32_t>(bytes, 16));
    height = static_cast<LONG>(pelmar::read_big_endian<std::uint32_t>(bytes, 20));
    pixels = reinterpret_cast<const std::uint32_t*>(bytes.data() + bytes.size()) - width * height;
  }

  LONG width;
  LONG height;
  const std::uint32_t* pixels;
};

}  // namespace

Display Display::current() {
  const Json set = setting("display", Json::object());
  if (set.value("virtualDevice", false)) {
    const bool present = software_device_present();
    Display display;
    if (!present && set.value("otherOutput", false)) {
      display.plugged = false;
      return display;
    }
    display.plugged = display.attached = present;
    display.isVirtual = true;
    return display;
  }
  return {set.value("rotation", 0),     set.value("hdr", false),     set.value("whiteMilli", 1000),
          set.value("plugged", true),   set.value("attached", true), set.value("connector", 0),
          set.value("mirrored", false), set.value("virtual", false)};
}

SIZE screen_size() {
  static const FrameBuffer screen;
  return {screen.width, screen.height};
}

Picture read_screen(const RECT& rect) {
  static const FrameBuffer screen;
  Picture picture{rect.right - rect.left, rect.bottom - rect.top};
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  for (LONG y = rect.top; y < std::min(rect.bottom, screen.height); ++y) {
    const std::uint32_t* row = screen.pixels + y * screen.width;
    std::transform(row + rect.left, row + std::min(rect.right, screen.width),
                   &picture.pixels[(y - rect.top) * picture.width],
                   [](std::uint32_t pixel) { return pixel | 0xFF000000; });
  }
  return picture;
}

// Read at every call, so that a scenario may end a change that it made endless. Without the
// setting a display takes up its new mode at once, as far as any page says.
std::optional<ModeSettling> mode_settling() {
  const Json kept = setting("mode-settling");
  const Json change = setting("mode-change");
  if (!kept.is_object() || !change.is_object() ||
      GetTickCount64() - kept.value("at", 0ULL) >= change.value("settleMs", 2000ULL)) {
    return std::nullopt;
  }
  return ModeSettling{{kept.value("width", 0), kept.value("height", 0)},
                      change.value("duplication", "unsupported") == "unsupported"};
}

// ChangeDisplaySettingsExW answers DISP_CHANGE_SUCCESSFUL when "The settings change was
// successful", and SetDisplayConfig answers success once it applied the configuration
// (learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-changedisplaysettingsexw,
// nf-winuser-setdisplayconfig); QueryDisplayConfig, GetMonitorInfoW and ENUM_CURRENT_SETTINGS
// describe the display as it is set (nf-winuser-querydisplayconfig, nf-winuser-getmonitorinfow,
// nf-winuser-enumdisplaysettingsexw). That is the default here. No page says either way whether a
// driver may report the mode that it is still setting as the one before; the "old-mode" variant
// is that case, a setting that no page documents, so that the host is seen to cope with it: the
// driver answers for one source, so every read of that source's geometry lags by the same time,
// and together, and keeps what it reported last until then. Desktop duplication has a setting of
// its own for the same change (screen.h), also undocumented; Graphics Capture sizes its item by the
// monitor's rectangle, and so follows the configuration.
std::optional<ConfiguredSize> lagging_configuration() {
  const Json kept = setting("mode-settling");
  if (!kept.is_object()) return std::nullopt;
  const Json change = setting("mode-change", Json::object());
  if (change.value("configuration", "new") != "old-mode") return std::nullopt;
  const auto lasts = change.value("configurationMs", change.value("settleMs", 2000ULL));
  if (GetTickCount64() - kept.value("at", 0ULL) >= lasts) return std::nullopt;
  DEVMODEW mode{.dmSize = sizeof(DEVMODEW)};
  if (!EnumDisplaySettingsExW(nullptr, ENUM_CURRENT_SETTINGS, &mode, 0)) return std::nullopt;
  return ConfiguredSize{
      {kept.value("reportedWidth", 0), kept.value("reportedHeight", 0)},
      {static_cast<LONG>(mode.dmPelsWidth), static_cast<LONG>(mode.dmPelsHeight)}};
}

RECT as_configured(RECT rect, const ConfiguredSize& size) {
  rect.right += size.shown.cx - size.actual.cx;
  rect.bottom += size.shown.cy - size.actual.cy;
  return rect;
}

RECT as_configured(const RECT& rect) {
  const auto size = lagging_configuration();
  return size ? as_configured(rect, *size) : rect;
}

void begin_mode_settling(SIZE previous, SIZE reported) {
  keep("mode-settling", {{"at", GetTickCount64()},
                         {"width", previous.cx},
                         {"height", previous.cy},
                         {"reportedWidth", reported.cx},
                         {"reportedHeight", reported.cy}});
}

bool is_secure_desktop_shown() {
  return setting("locked") == true || setting("secure-desktop") == true;
}

bool secure_desktop_out_of_reach() { return is_secure_desktop_shown() && !runs_as_local_system(); }

bool console_displays_out_of_reach() { return secure_desktop_out_of_reach() || !owns_console(); }

}  // namespace stand_in
