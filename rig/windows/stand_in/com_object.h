#pragma once

#include <windows.h>

#include <atomic>
#include <utility>

#include "base/com.h"

// Looks a function of Wine's up when it is first needed. Linking to its DLL would load that into
// every program of the PC.
#define WINE_FUNCTION(dll, name)                                             \
  ([] {                                                                      \
    static const auto function =                                             \
        pelmar::find_function<decltype(name)>(LoadLibraryW(L"" dll), #name); \
    return function;                                                         \
  }())

namespace stand_in {

using pelmar::ComPtr;

// IUnknown for a class that implements these interfaces. Any thread.
template <typename First, typename... Others>
class ComObject : public First, public Others... {
 public:
  virtual ~ComObject() = default;

  HRESULT WINAPI QueryInterface(REFIID id, void** object) override {
    *object = nullptr;
    if (id == __uuidof(IUnknown) || id == __uuidof(First) || isBaseOfFirst(id)) {
      *object = static_cast<First*>(this);
    }
    ((id == __uuidof(Others) ? void(*object = static_cast<Others*>(this)) : void()), ...);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

  ULONG WINAPI AddRef() override { return ++references_; }

  ULONG WINAPI Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual bool isBaseOfFirst(REFIID) const { return false; }

 private:
  std::atomic<ULONG> references_ = 0;
};

template <typename Object, typename... Arguments>
ComPtr<Object> make(Arguments&&... arguments) {
  return ComPtr<Object>(new Object(std::forward<Arguments>(arguments)...));
}

// Fills an out-parameter with a reference of its own.
template <typename Object, typename Interface>
HRESULT hand_out(const ComPtr<Object>& object, Interface** result) {
  *result = ComPtr<Object>(object).Detach();
  return S_OK;
}

}  // namespace stand_in
