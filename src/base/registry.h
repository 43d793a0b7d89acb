#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelmar {

// "Missing" often means a default, while any other failure means that nothing can be trusted.
constexpr bool is_missing(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// The outcome of reading one value. `value` is empty or zero unless the read succeeded.
template <typename T>
struct RegistryRead {
  bool ok() const { return status == ERROR_SUCCESS; }
  bool missing() const { return is_missing(status); }
  T valueOr(T fallback) const { return ok() ? value : fallback; }

  LSTATUS status = ERROR_SUCCESS;
  T value{};
};

// The values of one key. Holds no handle and caches nothing: every call goes to the registry.
// A value of another type, or above `maxBytes`, fails to read. Writes create the key.
class Registry {
 public:
  static constexpr DWORD kDefaultMaxBytes = 65'536;

  // `root` is a predefined key, or an open one that outlives this object.
  Registry(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}
  // A key of HKEY_LOCAL_MACHINE in the 64-bit view, whatever the process.
  static Registry machine64(std::wstring path) {
    Registry key(HKEY_LOCAL_MACHINE, std::move(path));
    key.view_ = KEY_WOW64_64KEY;
    return key;
  }

  RegistryRead<std::uint32_t> readDword(const wchar_t* name) const;
  RegistryRead<std::uint64_t> readQword(const wchar_t* name) const;
  RegistryRead<std::wstring> readString(const wchar_t* name,
                                        DWORD maxBytes = kDefaultMaxBytes) const;
  RegistryRead<std::vector<std::wstring>> readStrings(const wchar_t* name,
                                                      DWORD maxBytes = kDefaultMaxBytes) const;
  RegistryRead<Bytes> readBinary(const wchar_t* name, DWORD maxBytes = kDefaultMaxBytes) const;
  RegistryRead<std::vector<std::wstring>> valueNames() const;

  // Whether a value of the given RRF_RT_ types is there, without reading it.
  LSTATUS probe(const wchar_t* name, DWORD types = RRF_RT_ANY) const;

  [[nodiscard]] LSTATUS writeDword(const wchar_t* name, std::uint32_t value) const;
  [[nodiscard]] LSTATUS writeQword(const wchar_t* name, std::uint64_t value) const;
  [[nodiscard]] LSTATUS writeString(const wchar_t* name, const std::wstring& value) const;
  [[nodiscard]] LSTATUS writeStrings(const wchar_t* name,
                                     const std::vector<std::wstring>& values) const;
  [[nodiscard]] LSTATUS writeBinary(const wchar_t* name, ByteSpan value) const;

  // What is already gone counts as removed.
  LSTATUS removeValue(const wchar_t* name) const;
  LSTATUS removeKey() const;

  Registry subkey(const std::wstring& name) const {
    Registry key(root_, path_ + L'\\' + name);
    key.view_ = view_;
    return key;
  }

 private:
  template <typename T>
  RegistryRead<T> readNumber(const wchar_t* name, DWORD type) const;
  template <typename Buffer>
  RegistryRead<Buffer> readBuffer(const wchar_t* name, DWORD type, DWORD maxBytes) const;
  LSTATUS write(const wchar_t* name, DWORD type, const void* data, std::size_t bytes) const;
  DWORD readFlags(DWORD types) const { return view_ ? types | RRF_SUBKEY_WOW6464KEY : types; }

  HKEY root_;
  std::wstring path_;
  // KEY_WOW64_64KEY, or 0 for the process's own view.
  REGSAM view_ = 0;
};

}  // namespace pelmar
