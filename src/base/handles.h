#pragma once

#include <windows.h>

#include <winsvc.h>

#include <utility>

namespace pelmar {

// Owns one Windows resource and gives it to `Release` at the end. Null means empty.
template <typename T, auto Release>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T value) : value_(value) {}
  Owned(Owned&& other) noexcept : value_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Owned() { reset(); }

  T get() const { return value_; }
  explicit operator bool() const { return isSet(value_); }

  // For out-parameters. Releases what was held.
  T* put() {
    reset();
    return &value_;
  }

  [[nodiscard]] T release() { return std::exchange(value_, T{}); }

  void reset(T value = T{}) {
    const T previous = std::exchange(value_, value);
    if (isSet(previous)) Release(previous);
  }

 private:
  static bool isSet(T value) {
    // Some calls fail with null and others with INVALID_HANDLE_VALUE; neither is ever closed.
    if constexpr (std::is_same_v<T, HANDLE>) {
      if (value == INVALID_HANDLE_VALUE) return false;
    }
    return value != T{};
  }

  T value_{};
};

inline void close_handle(HANDLE handle) { CloseHandle(handle); }
inline void free_local(void* memory) { LocalFree(memory); }

// Any kernel handle: file, event, process, token, pipe.
using Handle = Owned<HANDLE, close_handle>;
using FindHandle = Owned<HANDLE, FindClose>;
using RegistryKey = Owned<HKEY, RegCloseKey>;
using ServiceHandle = Owned<SC_HANDLE, CloseServiceHandle>;
using Library = Owned<HMODULE, FreeLibrary>;
using DesktopHandle = Owned<HDESK, CloseDesktop>;
using IconHandle = Owned<HICON, DestroyIcon>;
using MenuHandle = Owned<HMENU, DestroyMenu>;
using MemoryDc = Owned<HDC, DeleteDC>;
using MappedView = Owned<void*, UnmapViewOfFile>;

// A font, brush, pen, bitmap or region.
template <typename T>
using GdiObject = Owned<T, DeleteObject>;

// Memory that Windows allocated with LocalAlloc; T is the pointer type.
template <typename T>
using LocalMemory = Owned<T, free_local>;

// Looks up a function that not every Windows has. Null when it is missing.
template <typename Function>
Function* find_function(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace pelmar
