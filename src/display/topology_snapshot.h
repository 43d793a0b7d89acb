#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "display/display_topology.h"

namespace pelmar {

// The display configuration, held to change one display's source size. A plain value.
struct DisplayTopology {
  // Whether the desktop image is placed as `apply` would place it.
  bool sourceModeMatches() const;

  // Edits the snapshot and hands it to Windows, which only validates it unless `commit` is set.
  bool apply(std::uint32_t width, std::uint32_t height, DISPLAYCONFIG_SCALING scaling, bool commit);

  const DISPLAYCONFIG_PATH_INFO& path() const { return config.paths[pathIndex]; }
  const DISPLAYCONFIG_SOURCE_MODE& sourceMode() const {
    return config.modes[sourceModeIndex].sourceMode;
  }
  const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& targetSignal() const {
    return config.modes[targetModeIndex].targetMode.targetVideoSignalInfo;
  }

  DisplayConfig config;
  std::size_t pathIndex = 0;
  std::size_t sourceModeIndex = 0;
  std::size_t targetModeIndex = 0;
  bool virtualModeAware = false;
};

// What a display change may alter in one path. The recovery record stores it, so the layout is
// fixed.
struct DisplayPathEntry {
  // Has no bearing on equality.
  struct Reserved {
    bool operator==(const Reserved&) const { return true; }
    std::uint32_t zero = 0;
  };

  bool operator==(const DisplayPathEntry&) const = default;

  std::int32_t sourceAdapterHigh = 0;
  std::int32_t targetAdapterHigh = 0;
  std::uint32_t sourceAdapterLow = 0;
  std::uint32_t targetAdapterLow = 0;
  std::uint32_t sourceId = 0;
  std::uint32_t targetId = 0;
  std::uint32_t sourceWidth = 0;
  std::uint32_t sourceHeight = 0;
  std::int32_t sourceX = 0;
  std::int32_t sourceY = 0;
  std::uint32_t pixelFormat = 0;
  std::uint32_t rotation = 0;
  std::uint32_t scaling = 0;
  std::uint32_t activeWidth = 0;
  std::uint32_t activeHeight = 0;
  std::uint32_t totalWidth = 0;
  std::uint32_t totalHeight = 0;
  Reserved reservedBeforeRate;
  std::uint64_t pixelRate = 0;
  std::uint32_t scanLineOrdering = 0;
  Reserved reservedAtEnd;
};
static_assert(sizeof(DisplayPathEntry) == 88 && offsetof(DisplayPathEntry, pixelRate) == 72);

// Empty on any failure or ambiguity. The virtual-mode-aware form needs a lone upright display.
std::optional<DisplayTopology> capture_display_topology(std::wstring_view device,
                                                        bool virtualModeAware);

DisplayPathEntry display_path_entry(const DisplayTopology& topology);

// Centres the source in the target, as large as fits with its shape kept. All sides are positive.
DISPLAYCONFIG_DESKTOP_IMAGE_INFO fit_desktop_image(std::int64_t sourceWidth,
                                                   std::int64_t sourceHeight,
                                                   std::int64_t targetWidth,
                                                   std::int64_t targetHeight);

}  // namespace pelmar
