#pragma once

#include <windows.h>

#include <ffnvcodec/dynlink_cuda.h>
// Depends on the header above, which it does not include.
#include <ffnvcodec/dynlink_nvcuvid.h>

#include "base/error.h"
#include "base/handles.h"

namespace pelmar {

// Throws "<step> (<result>)" unless the result is 0.
void check_nvidia_result(CUresult result, const char* step);

inline bool is_same_adapter(LUID left, LUID right) {
  return left.LowPart == right.LowPart && left.HighPart == right.HighPart;
}

// An entry point of the driver that must exist.
template <typename Function>
class NvidiaFunction {
 public:
  NvidiaFunction(HMODULE module, const char* name)
      : function_(find_function<Function>(module, name)) {
    require(function_ != nullptr, "NVIDIA video driver API unavailable");
  }

  template <typename... Arguments>
  CUresult operator()(Arguments... arguments) const {
    return function_(arguments...);
  }

 private:
  Function* function_;
};

// NVIDIA's two libraries, and a CUDA context on one adapter that is current on the thread which
// made this. That thread only.
class NvidiaDriver {
 public:
  explicit NvidiaDriver(LUID adapter);
  NvidiaDriver(const NvidiaDriver&) = delete;
  NvidiaDriver& operator=(const NvidiaDriver&) = delete;
  ~NvidiaDriver();

  HMODULE cuda() const { return cuda_.get(); }
  HMODULE cuvid() const { return cuvid_.get(); }
  void checkOwner() const;

 private:
  void openContext(LUID adapter);

  Library cuda_;
  Library cuvid_;
  NvidiaFunction<tcuCtxDestroy_v2> destroyContext_{cuda(), "cuCtxDestroy_v2"};
  CUcontext context_ = nullptr;
  const DWORD ownerThread_ = GetCurrentThreadId();
};

}  // namespace pelmar
