/*
 * Takes a snapshot of the active display configuration for one device, edits the source size and
 * scaling in it, and hands the whole back to Windows. The capture function checks the mode indices
 * once, and the accessors, the comparison and the apply step then use them unchecked, so a
 * snapshot has to come from there. In the virtual-mode-aware form the desktop image is computed by
 * the same fitting function for applying and for comparing. A separate function flattens the
 * chosen path into the fixed layout that the recovery record stores.
 */
#include "display/topology_snapshot.h"

#include <cstring>

#include "display/mode_changes.h"

namespace pelmar {
namespace {

constexpr std::uint32_t kLongestSidePixels = 32768;

// The lower bound keeps fit_desktop_image from dividing by zero. The upper one keeps its products
// at 2^30 or less.
bool is_valid_size(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kLongestSidePixels && height >= 1 && height <= kLongestSidePixels;
}

// Windows marks a missing mode with an index of all one bits, which fails the size test. The type
// test matters because the mode is a union, and the wrong type would read another member's bytes.
bool has_mode(const DisplayConfig& config, std::size_t index, DISPLAYCONFIG_MODE_INFO_TYPE type) {
  return index < config.modes.size() && config.modes[index].infoType == type;
}

// A cloned display has several paths with one source name, and editing just one of them would be
// ambiguous. With the sources A, B, A, asking for A finds index 0 and then gives up at index 2.
std::optional<std::size_t> only_path_of(const DisplayConfig& config, std::wstring_view device) {
  std::optional<std::size_t> found;
  for (std::size_t index = 0; index < config.paths.size(); ++index) {
    const auto name = display_source_name(config.paths[index]);
    // An unreadable name ends the search even after a match, since that path could be a second one
    // of the same device.
    if (!name || (*name == device && found)) return std::nullopt;
    if (*name == device) found = index;
  }
  return found;
}

// Reads the source and target modes straight away, so both indices must have been checked before
// the call. The desktop image index is checked here, and apply and sourceModeMatches rely on that.
bool supports_virtual_mode(const DisplayTopology& topology) {
  constexpr UINT32 kFlags = DISPLAYCONFIG_PATH_ACTIVE | DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
  const DISPLAYCONFIG_PATH_TARGET_INFO& target = topology.path().targetInfo;
  const DISPLAYCONFIG_SOURCE_MODE& source = topology.sourceMode();
  const DISPLAYCONFIG_2DREGION& active = topology.targetSignal().activeSize;
  return topology.config.paths.size() == 1 && (topology.path().flags & kFlags) == kFlags &&
         target.targetAvailable && target.rotation == DISPLAYCONFIG_ROTATION_IDENTITY &&
         has_mode(topology.config, target.desktopModeInfoIdx,
                  DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE) &&
         source.position.x == 0 && source.position.y == 0 &&
         is_valid_size(source.width, source.height) && is_valid_size(active.cx, active.cy);
}

// MinGW's DISPLAYCONFIG_MODE_INFO lacks this member of its union, so it is copied in and out.
static_assert(sizeof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO) <= sizeof(DISPLAYCONFIG_TARGET_MODE));

// Uses the source size now in the snapshot, so a new size has to be written before this is called.
DISPLAYCONFIG_DESKTOP_IMAGE_INFO fitted_image(const DisplayTopology& topology) {
  const DISPLAYCONFIG_2DREGION& active = topology.targetSignal().activeSize;
  return fit_desktop_image(topology.sourceMode().width, topology.sourceMode().height, active.cx,
                           active.cy);
}

}  // namespace

// The plain form has no desktop image to compare and always matches. The byte comparison is sound
// because the structure holds nothing but LONG values, without padding.
bool DisplayTopology::sourceModeMatches() const {
  if (!virtualModeAware) return true;
  const DISPLAYCONFIG_DESKTOP_IMAGE_INFO image = fitted_image(*this);
  const DISPLAYCONFIG_MODE_INFO& mode = config.modes[path().targetInfo.desktopModeInfoIdx];
  return std::memcmp(&mode.targetMode, &image, sizeof image) == 0;
}

// The edits stay in the snapshot even when Windows refuses them or only validates, so a caller who
// needs the former values must keep a copy.
bool DisplayTopology::apply(std::uint32_t width, std::uint32_t height,
                            DISPLAYCONFIG_SCALING scaling, bool commit) {
  // Only this form computes an image from the size; otherwise the judgement is left to Windows.
  // Nothing has been edited yet when this returns.
  if (virtualModeAware && !is_valid_size(width, height)) return false;
  config.modes[sourceModeIndex].sourceMode.width = width;
  config.modes[sourceModeIndex].sourceMode.height = height;
  config.paths[pathIndex].targetInfo.scaling = scaling;

  UINT32 flags = SDC_USE_SUPPLIED_DISPLAY_CONFIG | (commit ? SDC_APPLY : SDC_VALIDATE);
  if (virtualModeAware) {
    const DISPLAYCONFIG_DESKTOP_IMAGE_INFO image = fitted_image(*this);
    std::memcpy(&config.modes[path().targetInfo.desktopModeInfoIdx].targetMode, &image,
                sizeof image);
    // The indices in the paths were read in the split layout of this form, and Windows must read
    // them the same way.
    flags |= SDC_VIRTUAL_MODE_AWARE;
  }
  // All paths and modes are passed, not just the edited one, because a supplied configuration
  // describes the complete set of active displays.
  const LONG result =
      SetDisplayConfig(static_cast<UINT32>(config.paths.size()), config.paths.data(),
                       static_cast<UINT32>(config.modes.size()), config.modes.data(), flags);
  // Noted whether or not the call succeeded; a mere validation is not noted.
  if (commit) note_display_mode_change();
  return result == ERROR_SUCCESS;
}

std::optional<DisplayTopology> capture_display_topology(std::wstring_view device,
                                                        bool virtualModeAware) {
  auto config =
      read_display_config(QDC_ONLY_ACTIVE_PATHS | (virtualModeAware ? QDC_VIRTUAL_MODE_AWARE : 0));
  const auto index = config ? only_path_of(*config, device) : std::nullopt;
  if (!index) return std::nullopt;

  // Copied before the configuration is moved into the snapshot below, after which its paths can no
  // longer be read through config.
  const DISPLAYCONFIG_PATH_SOURCE_INFO source = config->paths[*index].sourceInfo;
  const DISPLAYCONFIG_PATH_TARGET_INFO target = config->paths[*index].targetInfo;
  // In the virtual-mode-aware form two 16-bit indices share the field that is otherwise one 32-bit
  // index. With desktop image 2 and target mode 1, reading it whole would give 1 * 65536 + 2 =
  // 65538.
  DisplayTopology topology{
      .config = std::move(*config),
      .pathIndex = *index,
      .sourceModeIndex = virtualModeAware ? source.sourceModeInfoIdx : source.modeInfoIdx,
      .targetModeIndex = virtualModeAware ? target.targetModeInfoIdx : target.modeInfoIdx,
      .virtualModeAware = virtualModeAware};
  if (!has_mode(topology.config, topology.sourceModeIndex, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) ||
      !has_mode(topology.config, topology.targetModeIndex, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) ||
      (virtualModeAware && !supports_virtual_mode(topology))) {
    return std::nullopt;
  }
  return topology;
}

// Describes the snapshot, not the live display: after an apply it shows the requested size and
// scaling, even if Windows refused them.
DisplayPathEntry display_path_entry(const DisplayTopology& topology) {
  const DISPLAYCONFIG_PATH_INFO& path = topology.path();
  const DISPLAYCONFIG_SOURCE_MODE& source = topology.sourceMode();
  const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& signal = topology.targetSignal();
  return {.sourceAdapterHigh = path.sourceInfo.adapterId.HighPart,
          .targetAdapterHigh = path.targetInfo.adapterId.HighPart,
          .sourceAdapterLow = path.sourceInfo.adapterId.LowPart,
          .targetAdapterLow = path.targetInfo.adapterId.LowPart,
          .sourceId = path.sourceInfo.id,
          .targetId = path.targetInfo.id,
          .sourceWidth = source.width,
          .sourceHeight = source.height,
          .sourceX = source.position.x,
          .sourceY = source.position.y,
          .pixelFormat = static_cast<std::uint32_t>(source.pixelFormat),
          .rotation = static_cast<std::uint32_t>(path.targetInfo.rotation),
          .scaling = static_cast<std::uint32_t>(path.targetInfo.scaling),
          .activeWidth = signal.activeSize.cx,
          .activeHeight = signal.activeSize.cy,
          .totalWidth = signal.totalSize.cx,
          .totalHeight = signal.totalSize.cy,
          .pixelRate = signal.pixelRate,
          .scanLineOrdering = static_cast<std::uint32_t>(signal.scanLineOrdering)};
}

// For a 1280x1024 source in a 1920x1080 target, 1080 * 1280 is less than 1024 * 1920, so the
// height is filled. The width becomes 1382400 / 1024 = 1350 and the left edge (1920 - 1350) / 2 =
// 285.
DISPLAYCONFIG_DESKTOP_IMAGE_INFO fit_desktop_image(std::int64_t sourceWidth,
                                                   std::int64_t sourceHeight,
                                                   std::int64_t targetWidth,
                                                   std::int64_t targetHeight) {
  // Compares the two aspect ratios by cross-multiplying, which avoids fractions. Equal shapes give
  // false and fill the target's width.
  const bool fillsHeight = targetHeight * sourceWidth < sourceHeight * targetWidth;
  // Adding half the divisor rounds the quotient to the nearest pixel instead of down.
  const std::int64_t width =
      fillsHeight ? (targetHeight * sourceWidth + sourceHeight / 2) / sourceHeight : targetWidth;
  const std::int64_t height =
      fillsHeight ? targetHeight : (sourceHeight * targetWidth + sourceWidth / 2) / sourceWidth;
  // An odd remainder goes to the right or bottom: 1366x768 in 1920x1080 gives a height of 1079,
  // and the one spare row leaves top at 0.
  const auto left = static_cast<LONG>((targetWidth - width) / 2);
  const auto top = static_cast<LONG>((targetHeight - height) / 2);
  // In order: the full target size, the rectangle the image fills within it, and the part of the
  // source shown, which is all of it, so nothing is cropped.
  return {{static_cast<LONG>(targetWidth), static_cast<LONG>(targetHeight)},
          {left, top, left + static_cast<LONG>(width), top + static_cast<LONG>(height)},
          {0, 0, static_cast<LONG>(sourceWidth), static_cast<LONG>(sourceHeight)}};
}

}  // namespace pelmar
