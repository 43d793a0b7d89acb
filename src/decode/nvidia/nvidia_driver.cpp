#include "decode/nvidia/nvidia_driver.h"

#include <algorithm>
#include <format>

namespace pelmar {
namespace {

constexpr int kMaxDevices = 64;

Library load_driver_library(const wchar_t* name) {
  Library library(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  require(static_cast<bool>(library), "NVIDIA video driver unavailable");
  return library;
}

}  // namespace

void check_nvidia_result(CUresult result, const char* step) {
  if (result != CUDA_SUCCESS) {
    throw std::runtime_error(std::format("{} ({})", step, static_cast<int>(result)));
  }
}

NvidiaDriver::NvidiaDriver(LUID adapter)
    : cuda_(load_driver_library(L"nvcuda.dll")), cuvid_(load_driver_library(L"nvcuvid.dll")) {
  openContext(adapter);
}

NvidiaDriver::~NvidiaDriver() { destroyContext_(context_); }

void NvidiaDriver::checkOwner() const {
  require(GetCurrentThreadId() == ownerThread_, "Decoder worker ownership mismatch");
}

void NvidiaDriver::openContext(LUID adapter) {
  const NvidiaFunction<tcuInit> initialize(cuda(), "cuInit");
  const NvidiaFunction<tcuDeviceGetCount> countDevices(cuda(), "cuDeviceGetCount");
  const NvidiaFunction<tcuDeviceGet> getDevice(cuda(), "cuDeviceGet");
  const NvidiaFunction<tcuDeviceGetLuid> getLuid(cuda(), "cuDeviceGetLuid");
  const NvidiaFunction<tcuCtxCreate_v2> createContext(cuda(), "cuCtxCreate_v2");

  check_nvidia_result(initialize(0), "Initialize NVIDIA video driver");
  int count = 0;
  check_nvidia_result(countDevices(&count), "NVIDIA video devices");
  for (int index = 0; index < std::min(count, kMaxDevices); ++index) {
    CUdevice device = 0;
    check_nvidia_result(getDevice(&device, index), "NVIDIA device");
    LUID luid{};
    unsigned nodeMask = 0;
    if (getLuid(reinterpret_cast<char*>(&luid), &nodeMask, device) == CUDA_SUCCESS &&
        is_same_adapter(luid, adapter)) {
      check_nvidia_result(createContext(&context_, CU_CTX_SCHED_BLOCKING_SYNC, device),
                          "Create NVIDIA decode context");
      return;
    }
  }
  throw std::runtime_error("NVIDIA decoder does not match display adapter");
}

}  // namespace pelmar
