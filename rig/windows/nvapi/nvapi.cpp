// Stands for NVIDIA's driver library, for its custom display modes: a scenario puts it into
// system32. Its one display is the PC's screen, whose panel timing is the size the screen starts
// at. A trial sets the asked size as Wine's mode, and reverting it puts back the mode that the
// registry holds. A custom display must be in the one format the driver is asked for here, with
// the timing it handed out. Events "nvidia-custom-display" {width, height} and
// "nvidia-custom-revert".
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "rig/windows/stand_in/steering.h"

namespace {

using stand_in::refuse;
using stand_in::report;

constexpr int kOk = 0;
constexpr int kError = -1;
constexpr int kInvalidArgument = -5;
constexpr int kIncompatibleVersion = -9;
constexpr int kNotInitialised = -4;
constexpr std::uint32_t kDisplayId = 0x80061001;
constexpr std::uint32_t kTimingInputVersion = 0x10020;
constexpr std::uint32_t kCustomDisplayVersion = 0x10090;
constexpr std::uint32_t kColourFormatA8R8G8B8 = 21;
constexpr std::size_t kTimingInputSize = kTimingInputVersion & 0xFFFF;
constexpr std::size_t kTimingSize = 96;
constexpr const wchar_t* kDevice = LR"(\\.\DISPLAY1)";

bool initialised = false;
// The timing last handed out, which a custom display has to carry unchanged.
std::uint8_t handedTiming[kTimingSize]{};
bool timingHanded = false;

struct CustomDisplay {
  std::uint32_t version;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
  std::uint32_t colourFormat;
  float partition[4];
  float xRatio;
  float yRatio;
  std::uint8_t timing[kTimingSize];
  std::uint32_t flags;
};
static_assert(sizeof(CustomDisplay) == (kCustomDisplayVersion & 0xFFFF));

int initialize() {
  initialised = true;
  return kOk;
}

int unload() {
  initialised = false;
  return kOk;
}

int display_id_by_name(const char* name, std::uint32_t* id) {
  if (!initialised) return kNotInitialised;
  if (!name || !id) return refuse(kInvalidArgument, "A display name query without its buffers");
  if (std::strcmp(name, R"(\\.\DISPLAY1)") != 0) return kError;
  *id = kDisplayId;
  return kOk;
}

// The screen's own size, at which the desktop starts.
SIZE panel_size() {
  DEVMODEW mode{.dmSize = sizeof(DEVMODEW)};
  EnumDisplaySettingsExW(kDevice, ENUM_REGISTRY_SETTINGS, &mode, 0);
  return {static_cast<LONG>(mode.dmPelsWidth), static_cast<LONG>(mode.dmPelsHeight)};
}

int get_timing(std::uint32_t id, void* input, void* timing) {
  if (!initialised) return kNotInitialised;
  if (id != kDisplayId || !input || !timing) return kInvalidArgument;
  std::uint32_t version = 0;
  std::memcpy(&version, input, sizeof(version));
  if (version != kTimingInputVersion) return kIncompatibleVersion;
  const auto* fields = static_cast<const std::uint8_t*>(input);
  for (std::size_t at = sizeof(version); at < kTimingInputSize; ++at) {
    if (fields[at] != 0) return refuse(kInvalidArgument, "A timing query with fields set");
  }
  const SIZE panel = panel_size();
  const auto width = static_cast<std::uint16_t>(panel.cx);
  const auto height = static_cast<std::uint16_t>(panel.cy);
  std::memset(timing, 0, kTimingSize);
  std::memcpy(static_cast<std::uint8_t*>(timing), &width, sizeof(width));
  std::memcpy(static_cast<std::uint8_t*>(timing) + 12, &height, sizeof(height));
  std::memcpy(handedTiming, timing, kTimingSize);
  timingHanded = true;
  return kOk;
}

int try_custom_display(std::uint32_t* ids, std::uint32_t count, void* record) {
  if (!initialised) return kNotInitialised;
  if (!ids || count != 1 || ids[0] != kDisplayId || !record) return kInvalidArgument;
  CustomDisplay custom;
  std::memcpy(&custom, record, sizeof(custom));
  if (custom.version != kCustomDisplayVersion) return kIncompatibleVersion;
  if (custom.depth != 32 || custom.width == 0 || custom.height == 0) return kInvalidArgument;
  if (custom.colourFormat != kColourFormatA8R8G8B8 || custom.partition[0] != 0.0f ||
      custom.partition[1] != 0.0f || custom.partition[2] != 1.0f || custom.partition[3] != 1.0f ||
      custom.xRatio != 1.0f || custom.yRatio != 1.0f || custom.flags != 0) {
    return refuse(kInvalidArgument, "A custom display in another format or partition");
  }
  if (!timingHanded || std::memcmp(custom.timing, handedTiming, kTimingSize) != 0)
    return refuse(kInvalidArgument, "A custom display without the display's own timing");
  DEVMODEW mode{.dmSize = sizeof(DEVMODEW)};
  mode.dmPelsWidth = custom.width;
  mode.dmPelsHeight = custom.height;
  mode.dmBitsPerPel = 32;
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
  if (ChangeDisplaySettingsExW(kDevice, &mode, nullptr, 0, nullptr) != DISP_CHANGE_SUCCESSFUL) {
    return kError;
  }
  report("nvidia-custom-display", {{"width", custom.width}, {"height", custom.height}});
  return kOk;
}

int revert_custom_display_trial(std::uint32_t* ids, std::uint32_t count) {
  if (!initialised) return kNotInitialised;
  if (!ids || count != 1 || ids[0] != kDisplayId) return kInvalidArgument;
  if (ChangeDisplaySettingsExW(kDevice, nullptr, nullptr, 0, nullptr) != DISP_CHANGE_SUCCESSFUL)
    return kError;
  report("nvidia-custom-revert");
  return kOk;
}

}  // namespace

extern "C" __declspec(dllexport) void* nvapi_QueryInterface(std::uint32_t id) {
  switch (id) {
    case 0x0150E828:
      return reinterpret_cast<void*>(initialize);
    case 0xD22BDD7E:
      return reinterpret_cast<void*>(unload);
    case 0xAE457190:
      return reinterpret_cast<void*>(display_id_by_name);
    case 0x175167E9:
      return reinterpret_cast<void*>(get_timing);
    case 0x1F7DB630:
      return reinterpret_cast<void*>(try_custom_display);
    case 0xCBBD40F0:
      return reinterpret_cast<void*>(revert_custom_display_trial);
    default:
      return nullptr;
  }
}
