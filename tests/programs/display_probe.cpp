// Lets a scenario read the display as the product's display code sees it.
#include "base/unicode.h"
#include "display/dpi_query.h"
#include "display/fit_planning.h"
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
  rig::serve(operations);
}
