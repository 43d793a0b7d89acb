#pragma once

#include <filesystem>
#include <string>

#include "ipc/virtual_display_message.h"

// The driver's list of resolutions, "vdd_settings.xml" beside the service, and the one fitted
// resolution that an apply adds to it for a single device start. Service thread only.
namespace pelmar {

struct DisplaySettingsPaths {
  std::filesystem::path settings;
  // The original while a fit is in force.
  std::filesystem::path original;
  // The fitted content before it is swapped in.
  std::filesystem::path pending;
};

DisplaySettingsPaths display_settings_paths(const std::filesystem::path& folder);

// The folder of the running program. Throws "Service location unavailable".
std::filesystem::path service_folder();

// "<resolution><width>W</width><height>H</height><refresh_rate>60</refresh_rate></resolution>\n"
std::string fitted_entry(std::uint32_t width, std::uint32_t height);

// The fitted entry goes before the one "</resolutions>", the original into the backup.
bool write_fitted_resolution(const DisplaySettingsPaths& paths, const VirtualDisplayMessage& apply);
// True when no backup is left over the settings file.
bool restore_display_settings(const DisplaySettingsPaths& paths);

}  // namespace pelmar
