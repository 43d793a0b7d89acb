#pragma once

#include <objbase.h>
#include <wrl/client.h>

#include "base/handles.h"

namespace pelmar {

using Microsoft::WRL::ComPtr;

// Memory that COM allocated for the caller; T is the pointer type.
template <typename T>
using ComMemory = Owned<T, CoTaskMemFree>;

// Keeps the calling thread in a COM apartment for a scope. A failed entry is not undone.
class ComApartment {
 public:
  explicit ComApartment(DWORD model = COINIT_MULTITHREADED)
      : result_(CoInitializeEx(nullptr, model)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }

  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace pelmar
