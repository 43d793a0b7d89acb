// The display configuration and the monitor on it: Wine's one display, as the setting "display"
// describes it (screen.h), with the desktop's source size that SetDisplayConfig sets (Wine's own
// SetDisplayConfig answers success and changes nothing).
//
// Setting "display-config": {"virtualMode": false, "scalings": [2, 3, 4], "downscale": false}: the
// driver's part. "virtualMode" lets paths support virtual modes
// (DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_ MODE); "scalings" are the DISPLAYCONFIG_SCALING values with
// which it shows a source of another size than the monitor's signal; "downscale" lets that source
// be larger than the signal. Drivers differ in all three and no page says which a driver offers;
// the defaults are the narrower answers. A source size must also be one that Wine's desktop can
// take (its list of modes): the driver refuses any other, which is what the rig cannot show. The
// path's scaling, the monitor's signal and the desktop image that a change leaves are kept under
// "display-topology" for all of the PC's processes; a mode that somebody sets through
// ChangeDisplaySettingsExW replaces them, the rig's choice: no page says what such a change leaves
// of a path's scaling.
//
// While the PC is locked or shows a secure desktop, a program that is not LocalSystem, and any
// program of a session that the console is not attached to ("console-session", console.cpp: another
// user switched in, a remote session took the console, or it is between sessions), gets
// ERROR_ACCESS_DENIED from GetDisplayConfigBufferSizes, QueryDisplayConfig, SetDisplayConfig and
// DisplayConfigGetDeviceInfo: "The caller does not have access to the console session. This error
// occurs if the calling process does not have access to the current desktop or is running on a
// remote session." (learn.microsoft.com/en-us/windows/win32/api/winuser/
// nf-winuser-getdisplayconfigbuffersizes, nf-winuser-querydisplayconfig,
// nf-winuser-setdisplayconfig, nf-winuser-displayconfiggetdeviceinfo). Event
// "display-config-denied", once a process, the first time.
//
// While a change of mode lags (screen.h), QueryDisplayConfig reports the path in the old mode.
//
// Fault "topology-changed": QueryDisplayConfig finds its buffers too small. Fault
// "display-config-apply": an SDC_APPLY that validation accepts fails with ERROR_GEN_FAILURE, as a
// driver's mode set can. Event "display-config" {width, height, scaling, aware} for each applied
// change.
//
// A source of the monitor's signal size gets the identity scaling, whichever the path asks for, as
// the SetDisplayConfig page says (below); the faults keep the scaling that the size asked for gets.
//
// Faults "display-config-applies-nothing", "display-config-applies-other-size",
// "display-config-applies-scaling-only" and "display-config-applies-other-image": an SDC_APPLY
// that validation accepts answers ERROR_SUCCESS ("The function succeeded.", nf-winuser-
// setdisplayconfig) and leaves the path as it was, gives the source another of the sizes that
// the desktop lists than the one asked for (with the scaling asked for), changes only the scaling,
// or (virtual-mode-aware) stretches the desktop image over the whole signal. The page says what the
// answers mean, not that a driver cannot err so; these faults model a driver that does, and a
// program sees it only by reading the configuration again. Event "display-config-misapplied"
// {width, height, applied: [width, height] or null}.
#include <windows.h>

#include <cfgmgr32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr UINT32 kFirstTarget = 100;
constexpr UINT32 kMirrorTarget = 50;
constexpr GUID kMonitorInterfaceClass{
    0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};
constexpr UINT32 kLongestSide = 32768;

// Windows' own type for the relative scale steps of a source (see display_model.cpp).
constexpr auto kGetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-3);
struct DpiScaleGet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t minimum;
  std::int32_t current;
  std::int32_t maximum;
};

std::wstring monitor_path(UINT32 target) {
  return LR"(\\?\DISPLAY#RIG0001#UID)" + std::to_wstring(target);
}

bool same_luid(const LUID& left, const LUID& right) {
  return left.LowPart == right.LowPart && left.HighPart == right.HighPart;
}

template <typename Value>
bool same_bytes(const Value& left, const Value& right) {
  return std::memcmp(&left, &right, sizeof(Value)) == 0;
}

template <typename Value>
std::string hex_of(const Value& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t index = 0; index < sizeof(Value); ++index) {
    const auto byte = reinterpret_cast<const unsigned char*>(&value)[index];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

template <typename Value>
std::optional<Value> value_of_hex(const Json& text) {
  if (!text.is_string() || text.get<std::string>().size() != 2 * sizeof(Value)) return std::nullopt;
  const std::string digits = text;
  Value value;
  for (std::size_t index = 0; index < sizeof(Value); ++index) {
    reinterpret_cast<unsigned char*>(&value)[index] =
        static_cast<unsigned char>(std::stoi(digits.substr(2 * index, 2), nullptr, 16));
  }
  return value;
}

// The mode array of the virtual-mode-aware form has no member for the desktop image.
DISPLAYCONFIG_DESKTOP_IMAGE_INFO image_of(const DISPLAYCONFIG_MODE_INFO& mode) {
  DISPLAYCONFIG_DESKTOP_IMAGE_INFO image;
  std::memcpy(&image, &mode.targetMode, sizeof image);
  return image;
}

void set_image(DISPLAYCONFIG_MODE_INFO& mode, const DISPLAYCONFIG_DESKTOP_IMAGE_INFO& image) {
  std::memcpy(&mode.targetMode, &image, sizeof image);
}

// Where a source of this size lands in the signal when the driver scales it.
DISPLAYCONFIG_DESKTOP_IMAGE_INFO scaled_image(LONG width, LONG height, SIZE signal,
                                              UINT32 scaling) {
  LONG shownWidth = signal.cx;
  LONG shownHeight = signal.cy;
  if (scaling == DISPLAYCONFIG_SCALING_CENTERED) {
    shownWidth = width;
    shownHeight = height;
  } else if (scaling != DISPLAYCONFIG_SCALING_STRETCHED) {
    if (static_cast<LONGLONG>(signal.cy) * width < static_cast<LONGLONG>(height) * signal.cx) {
      shownWidth = static_cast<LONG>(static_cast<LONGLONG>(signal.cy) * width / height);
    } else {
      shownHeight = static_cast<LONG>(static_cast<LONGLONG>(signal.cx) * height / width);
    }
  }
  const LONG left = (signal.cx - shownWidth) / 2;
  const LONG top = (signal.cy - shownHeight) / 2;
  return {{signal.cx, signal.cy},
          {left, top, left + shownWidth, top + shownHeight},
          {0, 0, width, height}};
}

// What a change through SetDisplayConfig left on the path, for the source size it made.
struct Shape {
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 scaling = DISPLAYCONFIG_SCALING_IDENTITY;
  DISPLAYCONFIG_VIDEO_SIGNAL_INFO signal{};
  std::optional<DISPLAYCONFIG_DESKTOP_IMAGE_INFO> image;
};

void keep_shape(const std::optional<Shape>& shape) {
  if (!shape) {
    keep("display-topology", nullptr);
    return;
  }
  Json kept{{"width", shape->width},
            {"height", shape->height},
            {"scaling", shape->scaling},
            {"signal", hex_of(shape->signal)}};
  if (shape->image) kept["image"] = hex_of(*shape->image);
  keep("display-topology", kept);
}

// The shape kept for a desktop of this size; one kept for another size was replaced by a mode.
std::optional<Shape> kept_shape(UINT32 width, UINT32 height) {
  const Json kept = setting("display-topology");
  if (!kept.is_object()) return std::nullopt;
  const auto signal = value_of_hex<DISPLAYCONFIG_VIDEO_SIGNAL_INFO>(kept["signal"]);
  if (kept.value("width", 0U) != width || kept.value("height", 0U) != height || !signal) {
    keep_shape(std::nullopt);
    return std::nullopt;
  }
  return Shape{width, height, kept.value("scaling", 1U), *signal,
               value_of_hex<DISPLAYCONFIG_DESKTOP_IMAGE_INFO>(kept.value("image", Json()))};
}

Json driver() { return setting("display-config", Json::object()); }

bool console_out_of_reach() {
  if (!console_displays_out_of_reach()) return false;
  static std::atomic<bool> reported = false;
  if (!reported.exchange(true)) report("display-config-denied");
  return true;
}

struct PathModes {
  UINT32 source = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  UINT32 target = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  // Only in the virtual-mode-aware form.
  UINT32 image = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
};

PathModes modes_of(const DISPLAYCONFIG_PATH_INFO& path, bool aware) {
  if (!aware) return {path.sourceInfo.modeInfoIdx, path.targetInfo.modeInfoIdx};
  return {path.sourceInfo.sourceModeInfoIdx, path.targetInfo.targetModeInfoIdx,
          path.targetInfo.desktopModeInfoIdx};
}

bool has_mode(UINT32 index, UINT32 count, const DISPLAYCONFIG_MODE_INFO* modes,
              DISPLAYCONFIG_MODE_INFO_TYPE type) {
  return index < count && modes[index].infoType == type;
}

// Puts what the stand-ins model over Wine's answer.
void shape_answer(UINT32 flags, DISPLAYCONFIG_PATH_INFO* paths, UINT32 pathCount,
                  DISPLAYCONFIG_MODE_INFO* modes, UINT32 modeCount) {
  const bool aware = (flags & QDC_VIRTUAL_MODE_AWARE) != 0;
  const bool virtualModes = driver().value("virtualMode", false);
  for (UINT32 index = 0; index < pathCount; ++index) {
    DISPLAYCONFIG_PATH_INFO& path = paths[index];
    if (!virtualModes) path.flags &= ~DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
    const PathModes at = modes_of(path, aware);
    if (!has_mode(at.source, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) ||
        !has_mode(at.target, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET)) {
      continue;
    }
    const DISPLAYCONFIG_SOURCE_MODE& source = modes[at.source].sourceMode;
    const auto shape = kept_shape(source.width, source.height);
    if (!shape) continue;
    path.targetInfo.scaling = static_cast<DISPLAYCONFIG_SCALING>(shape->scaling);
    path.targetInfo.refreshRate = shape->signal.vSyncFreq;
    modes[at.target].targetMode.targetVideoSignalInfo = shape->signal;
    if (aware && has_mode(at.image, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE)) {
      const SIZE signal{static_cast<LONG>(shape->signal.activeSize.cx),
                        static_cast<LONG>(shape->signal.activeSize.cy)};
      set_image(modes[at.image], shape->image.value_or(scaled_image(
                                     static_cast<LONG>(source.width),
                                     static_cast<LONG>(source.height), signal, shape->scaling)));
    }
  }
}

// Wine's one path becomes the display of the setting "display".
void present_answer(const Display& display, UINT32 flags, DISPLAYCONFIG_PATH_INFO* paths,
                    UINT32 pathCount, DISPLAYCONFIG_MODE_INFO* modes, UINT32 modeCount) {
  if (pathCount == 0) return;
  DISPLAYCONFIG_PATH_TARGET_INFO& target = paths[0].targetInfo;
  target.id = kFirstTarget + display.connector;
  target.outputTechnology = display.isVirtual ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED
                                              : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  target.rotation = static_cast<DISPLAYCONFIG_ROTATION>(1 + display.rotation / 90);
  const PathModes at = modes_of(paths[0], (flags & QDC_VIRTUAL_MODE_AWARE) != 0);
  for (const UINT32 index : {at.target, at.image}) {
    if (index < modeCount) modes[index].id = target.id;
  }
  shape_answer(flags, paths, pathCount, modes, modeCount);
}

// The one path as the driver still reports it (screen.h): the source, the monitor's signal and,
// in the virtual-mode-aware form, the desktop image of the old mode, where they had the new one.
void lag_answer(const ConfiguredSize& size, UINT32 flags, const DISPLAYCONFIG_PATH_INFO& path,
                DISPLAYCONFIG_MODE_INFO* modes, UINT32 modeCount) {
  const auto shown = [&]<typename Number>(Number& width, Number& height) {
    if (static_cast<LONG>(width) != size.actual.cx || static_cast<LONG>(height) != size.actual.cy)
      return;
    width = static_cast<Number>(size.shown.cx);
    height = static_cast<Number>(size.shown.cy);
  };
  const bool aware = (flags & QDC_VIRTUAL_MODE_AWARE) != 0;
  const PathModes at = modes_of(path, aware);
  if (has_mode(at.source, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE)) {
    DISPLAYCONFIG_SOURCE_MODE& source = modes[at.source].sourceMode;
    shown(source.width, source.height);
  }
  if (has_mode(at.target, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET)) {
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO& signal = modes[at.target].targetMode.targetVideoSignalInfo;
    shown(signal.activeSize.cx, signal.activeSize.cy);
  }
  if (!aware || !has_mode(at.image, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE))
    return;
  DISPLAYCONFIG_DESKTOP_IMAGE_INFO image = image_of(modes[at.image]);
  shown(image.PathSourceSize.x, image.PathSourceSize.y);
  for (RECTL* rect : {&image.DesktopImageRegion, &image.DesktopImageClip}) {
    if (rect->left == 0 && rect->top == 0) shown(rect->right, rect->bottom);
  }
  set_image(modes[at.image], image);
}

LONG WINAPI get_buffer_sizes(UINT32 flags, UINT32* paths, UINT32* modes) {
  if (console_out_of_reach()) return ERROR_ACCESS_DENIED;
  const LONG status = GetDisplayConfigBufferSizes(flags, paths, modes);
  if (status == ERROR_SUCCESS && Display::current().mirrored) ++*paths;
  return status;
}

LONG WINAPI query_display_config(UINT32 flags, UINT32* pathCount, DISPLAYCONFIG_PATH_INFO* paths,
                                 UINT32* modeCount, DISPLAYCONFIG_MODE_INFO* modes,
                                 DISPLAYCONFIG_TOPOLOGY_ID* topology) {
  if (console_out_of_reach()) return ERROR_ACCESS_DENIED;
  if (take_fault("topology-changed")) return ERROR_INSUFFICIENT_BUFFER;
  const UINT32 capacity = *pathCount;
  const LONG status = QueryDisplayConfig(flags, pathCount, paths, modeCount, modes, topology);
  if (status != ERROR_SUCCESS || *pathCount == 0) return status;

  const Display display = Display::current();
  present_answer(display, flags, paths, *pathCount, modes, *modeCount);
  if (const auto size = lagging_configuration()) {
    lag_answer(*size, flags, paths[0], modes, *modeCount);
  }
  if (!display.attached) {
    *pathCount = *modeCount = 0;
  } else if (display.mirrored) {
    if (*pathCount == capacity) return ERROR_INSUFFICIENT_BUFFER;
    paths[*pathCount] = paths[0];
    paths[(*pathCount)++].targetInfo.id = kMirrorTarget;
  }
  return ERROR_SUCCESS;
}

// The configuration as this PC's programs are told it, with the flags of a query.
struct Configuration {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};

std::optional<Configuration> current_configuration(UINT32 flags) {
  UINT32 pathCount = 0;
  UINT32 modeCount = 0;
  if (get_buffer_sizes(flags, &pathCount, &modeCount) != ERROR_SUCCESS) return std::nullopt;
  Configuration configuration{std::vector<DISPLAYCONFIG_PATH_INFO>(std::max(pathCount, 1U)),
                              std::vector<DISPLAYCONFIG_MODE_INFO>(std::max(modeCount, 1U))};
  // Taking a fault here would hide it from the program.
  UINT32 paths = pathCount;
  UINT32 modes = modeCount;
  if (QueryDisplayConfig(flags, &paths, configuration.paths.data(), &modes,
                         configuration.modes.data(), nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  configuration.paths.resize(paths);
  configuration.modes.resize(modes);
  const Display display = Display::current();
  present_answer(display, flags, configuration.paths.data(), paths, configuration.modes.data(),
                 modes);
  if (const auto size = lagging_configuration(); size && paths > 0) {
    lag_answer(*size, flags, configuration.paths[0], configuration.modes.data(), modes);
  }
  if (!display.attached) configuration.paths.clear();
  if (display.mirrored && !configuration.paths.empty()) {
    configuration.paths.push_back(configuration.paths[0]);
    configuration.paths.back().targetInfo.id = kMirrorTarget;
  }
  return configuration;
}

std::optional<std::wstring> gdi_name_of(const DISPLAYCONFIG_PATH_SOURCE_INFO& source) {
  DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
  name.header = {DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, sizeof name, source.adapterId,
                 source.id};
  if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) return std::nullopt;
  return name.viewGdiDeviceName;
}

// Whether the driver shows a source of this size on the path's signal, as the path asks. Sizes
// are the caller's, checked for range already.
bool driver_shows(const Json& settings, UINT32 width, UINT32 height, SIZE signal, UINT32 scaling,
                  const std::optional<DISPLAYCONFIG_DESKTOP_IMAGE_INFO>& image) {
  const bool larger = static_cast<LONG>(width) > signal.cx || static_cast<LONG>(height) > signal.cy;
  if (image) {
    const RECTL& region = image->DesktopImageRegion;
    const RECTL& clip = image->DesktopImageClip;
    const bool inside = region.left >= 0 && region.top >= 0 && region.right <= signal.cx &&
                        region.bottom <= signal.cy && region.left < region.right &&
                        region.top < region.bottom;
    const bool whole = clip.left == 0 && clip.top == 0 && clip.right == static_cast<LONG>(width) &&
                       clip.bottom == static_cast<LONG>(height);
    const bool shrinks = region.right - region.left < static_cast<LONG>(width) ||
                         region.bottom - region.top < static_cast<LONG>(height);
    return image->PathSourceSize.x == signal.cx && image->PathSourceSize.y == signal.cy && inside &&
           whole && (!shrinks || settings.value("downscale", false));
  }
  if (static_cast<LONG>(width) == signal.cx && static_cast<LONG>(height) == signal.cy) return true;
  const Json scalings = settings.value("scalings", Json::array({2, 3, 4}));
  const bool offered = std::ranges::find(scalings, Json(scaling)) != scalings.end();
  if (!offered || (larger && (scaling == DISPLAYCONFIG_SCALING_CENTERED ||
                              !settings.value("downscale", false)))) {
    return false;
  }
  return true;
}

// Only a change of one display's source size, scaling and desktop image is modelled: the paths and
// the monitor's signal must stay as they are. A path whose mode indexes do not name modes of its
// own source and target is refused as "The combination of parameters and flags specified is
// invalid." (ERROR_INVALID_PARAMETER, learn.microsoft.com/en-us/windows/win32/api/winuser/
// nf-winuser-setdisplayconfig); so is a source size of 0 or above 32768.
LONG WINAPI set_display_config(UINT32 pathCount, DISPLAYCONFIG_PATH_INFO* paths, UINT32 modeCount,
                               DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags) {
  if (console_out_of_reach()) return ERROR_ACCESS_DENIED;
  constexpr UINT32 kModelled =
      SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VALIDATE | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;
  const bool validate = (flags & SDC_VALIDATE) != 0;
  if (validate == ((flags & SDC_APPLY) != 0)) {
    return refuse(ERROR_INVALID_PARAMETER,
                  "SetDisplayConfig without one of SDC_APPLY, SDC_VALIDATE");
  }
  if ((flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG) == 0 || (flags & ~kModelled) != 0) {
    return refuse(ERROR_NOT_SUPPORTED, "A SetDisplayConfig that the rig does not model");
  }
  if (pathCount == 0 || !paths) {
    return refuse(ERROR_INVALID_PARAMETER, "A supplied display configuration without paths");
  }
  const bool aware = (flags & SDC_VIRTUAL_MODE_AWARE) != 0;
  // A path may leave a mode out for SetDisplayConfig to choose ("could not find a workable
  // solution for the source and target modes that the caller did not specify":
  // ERROR_BAD_CONFIGURATION); that search is not modelled.
  const PathModes asked = modes_of(paths[0], aware);
  const UINT32 unnamed =
      aware ? DISPLAYCONFIG_PATH_SOURCE_MODE_IDX_INVALID : DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  if (modeCount == 0 || !modes || asked.source == unnamed || asked.target == unnamed ||
      (aware && asked.image == DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID)) {
    return refuse(ERROR_NOT_SUPPORTED, "A supplied display configuration that leaves modes out");
  }
  const auto current =
      current_configuration(QDC_ONLY_ACTIVE_PATHS | (aware ? QDC_VIRTUAL_MODE_AWARE : 0));
  if (!current || current->paths.size() != pathCount || pathCount != 1) {
    return refuse(ERROR_NOT_SUPPORTED, "A display configuration with other paths than the PC's");
  }
  const DISPLAYCONFIG_PATH_INFO& path = paths[0];
  const DISPLAYCONFIG_PATH_INFO& now = current->paths[0];
  const PathModes at = modes_of(path, aware);
  const PathModes was = modes_of(now, aware);
  if (!has_mode(at.source, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) ||
      !has_mode(at.target, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) ||
      (aware &&
       !has_mode(at.image, modeCount, modes, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE))) {
    return ERROR_INVALID_PARAMETER;
  }
  const DISPLAYCONFIG_MODE_INFO& source = modes[at.source];
  const DISPLAYCONFIG_MODE_INFO& target = modes[at.target];
  if (source.id != path.sourceInfo.id || !same_luid(source.adapterId, path.sourceInfo.adapterId) ||
      target.id != path.targetInfo.id || !same_luid(target.adapterId, path.targetInfo.adapterId)) {
    return ERROR_INVALID_PARAMETER;
  }
  const DISPLAYCONFIG_SOURCE_MODE& before = current->modes[was.source].sourceMode;
  const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& signal =
      current->modes[was.target].targetMode.targetVideoSignalInfo;
  if (path.sourceInfo.id != now.sourceInfo.id ||
      !same_luid(path.sourceInfo.adapterId, now.sourceInfo.adapterId) ||
      path.targetInfo.id != now.targetInfo.id ||
      !same_luid(path.targetInfo.adapterId, now.targetInfo.adapterId) ||
      (path.flags & DISPLAYCONFIG_PATH_ACTIVE) == 0 ||
      path.targetInfo.rotation != now.targetInfo.rotation ||
      !same_bytes(target.targetMode.targetVideoSignalInfo, signal) ||
      source.sourceMode.pixelFormat != before.pixelFormat ||
      source.sourceMode.position.x != before.position.x ||
      source.sourceMode.position.y != before.position.y) {
    return refuse(ERROR_NOT_SUPPORTED, "A display change beyond the source size and scaling");
  }

  UINT32 width = source.sourceMode.width;
  UINT32 height = source.sourceMode.height;
  if (width == 0 || height == 0 || width > kLongestSide || height > kLongestSide) {
    return ERROR_INVALID_PARAMETER;
  }
  const SIZE shown{static_cast<LONG>(signal.activeSize.cx),
                   static_cast<LONG>(signal.activeSize.cy)};
  // "If the specified or calculated source and target modes have the same dimensions,
  // SetDisplayConfig automatically sets the path scaling to DISPLAYCONFIG_PPR_IDENTITY"
  // (SetDisplayConfig's page), whatever scaling the path asks for.
  const UINT32 scaling =
      static_cast<LONG>(width) == shown.cx && static_cast<LONG>(height) == shown.cy
          ? static_cast<UINT32>(DISPLAYCONFIG_SCALING_IDENTITY)
          : static_cast<UINT32>(path.targetInfo.scaling);
  std::optional<DISPLAYCONFIG_DESKTOP_IMAGE_INFO> image;
  if (aware) image = image_of(modes[at.image]);
  const bool unchanged = width == before.width && height == before.height &&
                         scaling == now.targetInfo.scaling &&
                         (!aware || same_bytes(*image, image_of(current->modes[was.image])));
  const Json settings = driver();
  const auto device = gdi_name_of(path.sourceInfo);
  if (!device) return ERROR_GEN_FAILURE;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (!EnumDisplaySettingsExW(device->c_str(), ENUM_CURRENT_SETTINGS, &mode, 0)) {
    return ERROR_GEN_FAILURE;
  }
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  mode.dmPelsWidth = width;
  mode.dmPelsHeight = height;
  if (!unchanged) {
    const bool virtualModes = (now.flags & DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE) != 0;
    if ((aware && !virtualModes) || !driver_shows(settings, width, height, shown, scaling, image) ||
        ChangeDisplaySettingsExW(device->c_str(), &mode, nullptr, CDS_TEST, nullptr) !=
            DISP_CHANGE_SUCCESSFUL) {
      return ERROR_GEN_FAILURE;
    }
  }
  if (validate || unchanged) return ERROR_SUCCESS;
  if (take_fault("display-config-apply")) return ERROR_GEN_FAILURE;
  if (take_fault("display-config-applies-nothing")) {
    report("display-config-misapplied",
           {{"width", width}, {"height", height}, {"applied", nullptr}});
    return ERROR_SUCCESS;
  }
  if (take_fault("display-config-applies-other-size")) {
    const auto other =
        other_listed_size(device->c_str(), {static_cast<LONG>(width), static_cast<LONG>(height)});
    if (other) {
      report("display-config-misapplied",
             {{"width", width}, {"height", height}, {"applied", {other->cx, other->cy}}});
      width = static_cast<UINT32>(other->cx);
      height = static_cast<UINT32>(other->cy);
      mode.dmPelsWidth = width;
      mode.dmPelsHeight = height;
      // The desktop image is the one that the scaling gives the other size.
      image.reset();
    }
  }
  if ((width != before.width || height != before.height) &&
      take_fault("display-config-applies-scaling-only")) {
    report("display-config-misapplied",
           {{"width", width}, {"height", height}, {"applied", {before.width, before.height}}});
    width = before.width;
    height = before.height;
    image.reset();
  }
  if (aware && take_fault("display-config-applies-other-image")) {
    report("display-config-misapplied",
           {{"width", width}, {"height", height}, {"applied", {width, height}}});
    // Stretched over the whole signal, whatever the source's shape.
    image = DISPLAYCONFIG_DESKTOP_IMAGE_INFO{
        {shown.cx, shown.cy},
        {0, 0, shown.cx, shown.cy},
        {0, 0, static_cast<LONG>(width), static_cast<LONG>(height)}};
  }

  if ((width != before.width || height != before.height) &&
      ChangeDisplaySettingsExW(device->c_str(), &mode, nullptr, 0, nullptr) !=
          DISP_CHANGE_SUCCESSFUL) {
    return ERROR_GEN_FAILURE;
  }
  const bool plain =
      static_cast<LONG>(width) == shown.cx && static_cast<LONG>(height) == shown.cy &&
      scaling == DISPLAYCONFIG_SCALING_IDENTITY &&
      (!image || same_bytes(*image, scaled_image(static_cast<LONG>(width),
                                                 static_cast<LONG>(height), shown, scaling)));
  keep_shape(plain ? std::nullopt : std::optional(Shape{width, height, scaling, signal, image}));
  report("display-config",
         {{"width", width}, {"height", height}, {"scaling", scaling}, {"aware", aware}});
  return ERROR_SUCCESS;
}

template <typename Packet, typename Fill>
LONG answer(DISPLAYCONFIG_DEVICE_INFO_HEADER* header, Fill fill) {
  if (header->size != sizeof(Packet)) {
    return refuse(ERROR_INVALID_PARAMETER, "A display information packet of the wrong size");
  }
  Packet& packet = *reinterpret_cast<Packet*>(header);
  packet = {*header};
  fill(packet);
  return ERROR_SUCCESS;
}

LONG WINAPI get_device_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
  if (console_out_of_reach()) return ERROR_ACCESS_DENIED;
  const Display display = Display::current();
  const bool isTarget = header->id == kFirstTarget + display.connector ||
                        (display.mirrored && header->id == kMirrorTarget);
  if (header->type == kGetDpiScale) {
    const Json steps = setting("dpi-steps");
    const auto step = read_dpi_step();
    if (!step) return DisplayConfigGetDeviceInfo(header);
    // The packet is undocumented; a source that no active path has is taken to be refused as the
    // documented types refuse a wrong id.
    if (!is_active_source(header->adapterId, header->id)) return ERROR_INVALID_PARAMETER;
    return answer<DpiScaleGet>(header, [&](auto& scale) {
      scale.minimum = steps.value("minimum", 0);
      scale.current = *step;
      scale.maximum = steps.value("maximum", 0);
    });
  }
  switch (header->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME:
      if (!isTarget) return ERROR_INVALID_PARAMETER;
      return answer<DISPLAYCONFIG_TARGET_DEVICE_NAME>(header, [&](auto& name) {
        name.outputTechnology = display.isVirtual ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INDIRECT_WIRED
                                                  : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
        if (!display.plugged) return;
        name.flags.edidIdsValid = 1;
        wcscpy(name.monitorFriendlyDeviceName, L"Rig monitor");
        wcscpy(name.monitorDevicePath, monitor_path(header->id).c_str());
      });
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL:
      if (!isTarget) return ERROR_INVALID_PARAMETER;
      return answer<DISPLAYCONFIG_SDR_WHITE_LEVEL>(
          header, [&](auto& white) { white.SDRWhiteLevel = display.whiteMilli; });
    case DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME:
      return answer<DISPLAYCONFIG_ADAPTER_NAME>(header, [&](auto& name) {
        wcscpy(name.adapterDevicePath,
               display.isVirtual ? LR"(\\?\SWD#Pelmar#Display)" : LR"(\\?\PCI#VEN_10DE#0)");
      });
    default:
      return DisplayConfigGetDeviceInfo(header);
  }
}

BOOL WINAPI enum_display_devices(const wchar_t* device, DWORD index, DISPLAY_DEVICEW* result,
                                 DWORD flags) {
  if (!EnumDisplayDevicesW(device, index, result, flags)) return FALSE;
  if (!device) return TRUE;
  const Display display = Display::current();
  if ((flags & EDD_GET_DEVICE_INTERFACE_NAME) != 0) {
    wcscpy(result->DeviceID, monitor_path(kFirstTarget + display.connector).c_str());
  }
  return display.plugged;
}

// Windows spells these paths in another letter case than the display functions do.
std::wstring present_monitors() {
  const Display display = Display::current();
  std::wstring list =
      display.plugged ? monitor_path(kFirstTarget + display.connector) + L'\0' : L"";
  std::ranges::transform(list, list.begin(), towlower);
  return list + L'\0';
}

CONFIGRET WINAPI get_interface_list_size(ULONG* length, GUID* type, wchar_t* device, ULONG flags) {
  if (*type != kMonitorInterfaceClass) {
    return WINE_FUNCTION("cfgmgr32.dll", CM_Get_Device_Interface_List_SizeW)(length, type, device,
                                                                             flags);
  }
  *length = static_cast<ULONG>(present_monitors().size());
  return CR_SUCCESS;
}

CONFIGRET WINAPI get_interface_list(GUID* type, wchar_t* device, wchar_t* buffer, ULONG length,
                                    ULONG flags) {
  if (*type != kMonitorInterfaceClass) {
    return WINE_FUNCTION("cfgmgr32.dll", CM_Get_Device_Interface_ListW)(type, device, buffer,
                                                                        length, flags);
  }
  const std::wstring list = present_monitors();
  if (length < list.size()) return CR_BUFFER_SMALL;
  std::ranges::copy(list, buffer);
  return CR_SUCCESS;
}

void install() {
  replace_import("GetDisplayConfigBufferSizes", get_buffer_sizes);
  replace_import("QueryDisplayConfig", query_display_config);
  replace_import("SetDisplayConfig", set_display_config);
  replace_import("DisplayConfigGetDeviceInfo", get_device_info);
  replace_import("EnumDisplayDevicesW", enum_display_devices);
  replace_import("CM_Get_Device_Interface_List_SizeW", get_interface_list_size);
  replace_import("CM_Get_Device_Interface_ListW", get_interface_list);
}

const Facility facility(install);

}  // namespace

bool is_active_source(const LUID& adapter, UINT32 id) {
  const auto configuration = current_configuration(QDC_ONLY_ACTIVE_PATHS);
  return configuration &&
         std::ranges::any_of(configuration->paths, [&](const DISPLAYCONFIG_PATH_INFO& path) {
           return path.sourceInfo.id == id && same_luid(path.sourceInfo.adapterId, adapter);
         });
}

}  // namespace stand_in
