// Lets a scenario read the display as the product's display code sees it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/unicode.h"
#include "display/dpi_query.h"
#include "display/fit_planning.h"
#include "display/topology_snapshot.h"
#include "display/virtual_display_client.h"
#include "ipc/virtual_display_message.h"
#include "rig/windows/agent/serve.h"

using namespace pelmar;
using Json = nlohmann::json;

namespace {

const std::wstring kDevice = LR"(\\.\DISPLAY1)";

Json mode_json(const DEVMODEW& mode) {
  return {mode.dmPelsWidth, mode.dmPelsHeight, mode.dmDisplayFrequency, mode.dmBitsPerPel};
}

}  // namespace

int main() {
  rig::Operations operations;
  operations["mode"] = [](const Json&) -> Json {
    DEVMODEW mode;
    if (!current_display_mode(kDevice, mode)) return nullptr;
    return mode_json(mode);
  };
  operations["modes"] = [](const Json&) {
    Json modes = Json::array();
    for (const DEVMODEW& mode : list_display_modes(kDevice).modes) modes.push_back(mode_json(mode));
    return modes;
  };
  operations["set_mode"] = [](const Json& request) -> Json {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    mode.dmPelsWidth = request.at("width");
    mode.dmPelsHeight = request.at("height");
    return ChangeDisplaySettingsExW(kDevice.c_str(), &mode, nullptr, 0, nullptr);
  };
  operations["dpi"] = [](const Json&) -> Json {
    const auto state = query_display_dpi_state(kDevice);
    if (!state) return nullptr;
    return {state->minimumStep, state->currentStep, state->maximumStep, dpi_percent(*state)};
  };
  // The display configuration as it is queried, raw: the flags go to QueryDisplayConfig.
  operations["config"] = [](const Json& request) -> Json {
    const UINT32 flags = request.value("flags", QDC_ONLY_ACTIVE_PATHS);
    UINT32 pathCount = 0;
    UINT32 modeCount = 0;
    const LONG sizes = GetDisplayConfigBufferSizes(flags, &pathCount, &modeCount);
    if (sizes != ERROR_SUCCESS) return {{"error", sizes}};
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(std::max(pathCount, 1U));
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(std::max(modeCount, 1U));
    const LONG status =
        QueryDisplayConfig(flags, &pathCount, paths.data(), &modeCount, modes.data(), nullptr);
    if (status != ERROR_SUCCESS) return {{"error", status}};
    Json result{{"paths", Json::array()}, {"modes", Json::array()}};
    for (UINT32 index = 0; index < pathCount; ++index) {
      const DISPLAYCONFIG_PATH_INFO& path = paths[index];
      result["paths"].push_back({{"source", path.sourceInfo.id},
                                 {"sourceIndex", path.sourceInfo.modeInfoIdx},
                                 {"target", path.targetInfo.id},
                                 {"targetIndex", path.targetInfo.modeInfoIdx},
                                 {"scaling", path.targetInfo.scaling},
                                 {"rotation", path.targetInfo.rotation},
                                 {"flags", path.flags}});
    }
    for (UINT32 index = 0; index < modeCount; ++index) {
      const DISPLAYCONFIG_MODE_INFO& mode = modes[index];
      if (mode.infoType == DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
        result["modes"].push_back({mode.infoType, mode.sourceMode.width, mode.sourceMode.height});
      } else if (mode.infoType == DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) {
        const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& signal = mode.targetMode.targetVideoSignalInfo;
        result["modes"].push_back({mode.infoType, signal.activeSize.cx, signal.activeSize.cy,
                                   signal.totalSize.cx, signal.totalSize.cy});
      } else {
        DISPLAYCONFIG_DESKTOP_IMAGE_INFO image;
        std::memcpy(&image, &mode.targetMode, sizeof image);
        result["modes"].push_back({mode.infoType, image.PathSourceSize.x, image.PathSourceSize.y,
                                   image.DesktopImageRegion.left, image.DesktopImageRegion.top,
                                   image.DesktopImageRegion.right,
                                   image.DesktopImageRegion.bottom});
      }
    }
    return result;
  };
  // The product's own snapshot of the display's path: source size, scaling and target size.
  operations["topology"] = [](const Json& request) -> Json {
    const auto topology = capture_display_topology(kDevice, request.value("aware", false));
    if (!topology) return nullptr;
    const DisplayPathEntry entry = display_path_entry(*topology);
    return {{"source", {entry.sourceWidth, entry.sourceHeight}},
            {"scaling", entry.scaling},
            {"active", {entry.activeWidth, entry.activeHeight}},
            {"matches", topology->sourceModeMatches()}};
  };
  // The product's change of the source size: validated only, unless "commit".
  operations["set_source"] = [](const Json& request) -> Json {
    auto topology = capture_display_topology(kDevice, request.value("aware", false));
    if (!topology) return nullptr;
    return topology->apply(request.at("width"), request.at("height"),
                           static_cast<DISPLAYCONFIG_SCALING>(request.at("scaling").get<int>()),
                           request.value("commit", false));
  };
  // The virtual display service's pipe, as the application speaks it, and as an impostor would.
  Handle pipe;
  operations["vdd_open"] = [&](const Json&) -> Json {
    pipe = open_virtual_display(/*wait=*/false);
    return true;
  };
  operations["vdd_send"] = [&](const Json& request) -> Json {
    const VirtualDisplayMessage message{kVirtualDisplayMagic, request.at("version"),
                                        request.at("command"), request.value("argument", 0u)};
    auto bytes = message.bytes();
    if (!overlapped_pipe_io(pipe.get(), bytes.data(), 16, true, 1000)) return nullptr;
    std::array<std::uint8_t, 16> reply{};
    if (!overlapped_pipe_io(pipe.get(), reply.data(), 16, false, 20000)) return nullptr;
    return static_cast<std::int32_t>(VirtualDisplayMessage::parse(reply)->word);
  };
  operations["vdd_close"] = [&](const Json&) -> Json {
    pipe.reset();
    return true;
  };
  operations["vdd_component"] = [](const Json&) -> Json {
    return {virtual_display_component_installed(), virtual_display_update_needed(),
            virtual_display_has_code43()};
  };
  // Fits the virtual display as a viewer's request does: apply, the mode listed, confirm.
  operations["vdd_fit"] = [&](const Json& request) -> Json {
    const std::wstring device =
        fit_virtual_display(pipe, request.at("width"), request.at("height"));
    return {{"device", wide_to_utf8(device)}, {"open_after", static_cast<bool>(pipe)}};
  };
  // Waits for the virtual display's output as the screen does, with the events it reports.
  operations["vdd_wait"] = [&](const Json&) -> Json {
    Json events = Json::array();
    Json result{{"open", static_cast<bool>(pipe)}};
    try {
      result["device"] = wide_to_utf8(wait_virtual_display_output(
          pipe, [&](int type, int value) { events.push_back({type, value}); }));
    } catch (const std::exception& error) {
      result["error"] = error.what();
    }
    result["events"] = events;
    result["open_after"] = static_cast<bool>(pipe);
    return result;
  };
  Handle impostor;
  std::atomic<int> stolen = 0;
  operations["impostor"] = [&](const Json&) -> Json {
    impostor.reset(CreateNamedPipeW(LR"(\\.\pipe\Pelmar.VirtualDisplay.v1)", PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 64, 64, 0,
                                    nullptr));
    if (!impostor) return false;
    std::thread([&, server = impostor.get()] {
      ConnectNamedPipe(server, nullptr);
      char buffer[64];
      DWORD read = 0;
      while (ReadFile(server, buffer, sizeof(buffer), &read, nullptr)) stolen += read;
    }).detach();
    return true;
  };
  operations["stolen"] = [&](const Json&) -> Json { return stolen.load(); };
  rig::serve(operations);
}
