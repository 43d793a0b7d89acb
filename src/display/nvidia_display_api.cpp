#include "display/nvidia_display_api.h"

#include <algorithm>

#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr std::size_t kLongestName = 63;

// The library exports one function, which hands out the others by these numbers.
enum class InterfaceId : std::uint32_t {
  NvAPI_Initialize = 0x0150E828,
  NvAPI_Unload = 0xD22BDD7E,
  NvAPI_DISP_GetDisplayIdByDisplayName = 0xAE457190,
  NvAPI_DISP_GetTiming = 0x175167E9,
  NvAPI_DISP_TryCustomDisplay = 0x1F7DB630,
  NvAPI_DISP_RevertCustomDisplayTrial = 0xCBBD40F0,
};

}  // namespace

NvidiaDisplayApi nvapi_load() {
  NvidiaDisplayApi api;
  api.module.reset(LoadLibraryExW(L"nvapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  const auto query = find_function<void*(InterfaceId)>(api.module.get(), "nvapi_QueryInterface");
  if (!query) return api;
  const auto resolve = [&]<typename Function>(Function*& function, InterfaceId id) {
    function = reinterpret_cast<Function*>(query(id));
    return function != nullptr;
  };
  using enum InterfaceId;
  api.ready = resolve(api.initialize, NvAPI_Initialize) && resolve(api.unload, NvAPI_Unload) &&
              resolve(api.getDisplayIdByDisplayName, NvAPI_DISP_GetDisplayIdByDisplayName) &&
              resolve(api.getTiming, NvAPI_DISP_GetTiming) &&
              resolve(api.tryCustomDisplay, NvAPI_DISP_TryCustomDisplay) &&
              resolve(api.revertCustomDisplayTrial, NvAPI_DISP_RevertCustomDisplayTrial) &&
              api.initialize() == 0;
  return api;
}

bool nvapi_display_id(const NvidiaDisplayApi& api, std::wstring_view device, std::uint32_t& id) {
  const auto isPrintable = [](wchar_t unit) { return unit >= L' ' && unit <= L'~'; };
  return api.ready && !device.empty() && device.size() <= kLongestName &&
         std::ranges::all_of(device, isPrintable) &&
         api.getDisplayIdByDisplayName(wide_to_utf8(device).c_str(), &id) == 0;
}

void nvapi_unload(NvidiaDisplayApi& api) {
  if (api.ready) api.unload();
  api = {};
}

}  // namespace pelmar
