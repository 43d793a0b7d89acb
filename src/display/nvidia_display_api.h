#pragma once

#include <cstdint>
#include <string_view>

#include "base/handles.h"

namespace pelmar {

// NVIDIA's driver API, for display modes that Windows does not list. Whoever gets one from
// nvapi_load gives it to nvapi_unload. Every entry point answers 0 for success.
struct NvidiaDisplayApi {
  Library module;
  int (*initialize)() = nullptr;
  int (*unload)() = nullptr;
  int (*getDisplayIdByDisplayName)(const char* name, std::uint32_t* displayId) = nullptr;
  int (*getTiming)(std::uint32_t displayId, void* input, void* timing) = nullptr;
  int (*tryCustomDisplay)(std::uint32_t* displayIds, std::uint32_t count, void* custom) = nullptr;
  int (*revertCustomDisplayTrial)(std::uint32_t* displayIds, std::uint32_t count) = nullptr;
  bool ready = false;
};

// Not ready on a PC without NVIDIA's driver.
NvidiaDisplayApi nvapi_load();
bool nvapi_display_id(const NvidiaDisplayApi& api, std::wstring_view device, std::uint32_t& id);
void nvapi_unload(NvidiaDisplayApi& api);

}  // namespace pelmar
