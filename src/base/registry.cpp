#include "base/registry.h"

#include <utility>

#include "base/handles.h"

namespace pelmar {
namespace {

LSTATUS missing_as_success(LSTATUS status) { return is_missing(status) ? ERROR_SUCCESS : status; }

}  // namespace

template <typename T>
RegistryRead<T> Registry::readNumber(const wchar_t* name, DWORD type) const {
  T value{};
  DWORD bytes = sizeof value;
  const LSTATUS status =
      RegGetValueW(root_, path_.c_str(), name, readFlags(type), nullptr, &value, &bytes);
  return {status, status == ERROR_SUCCESS ? value : T{}};
}

template <typename Buffer>
RegistryRead<Buffer> Registry::readBuffer(const wchar_t* name, DWORD type, DWORD maxBytes) const {
  constexpr DWORD kUnitBytes = sizeof(typename Buffer::value_type);
  Buffer buffer(maxBytes / kUnitBytes, 0);
  DWORD bytes = maxBytes - maxBytes % kUnitBytes;
  const LSTATUS status =
      RegGetValueW(root_, path_.c_str(), name, readFlags(type), nullptr, buffer.data(), &bytes);
  if (status != ERROR_SUCCESS) return {status, {}};
  return {status, Buffer(buffer.data(), buffer.data() + std::min(bytes, maxBytes) / kUnitBytes)};
}

RegistryRead<std::uint32_t> Registry::readDword(const wchar_t* name) const {
  return readNumber<std::uint32_t>(name, RRF_RT_REG_DWORD);
}

RegistryRead<std::uint64_t> Registry::readQword(const wchar_t* name) const {
  return readNumber<std::uint64_t>(name, RRF_RT_REG_QWORD);
}

RegistryRead<std::wstring> Registry::readString(const wchar_t* name, DWORD maxBytes) const {
  auto read = readBuffer<std::wstring>(name, RRF_RT_REG_SZ, maxBytes);
  read.value.resize(std::min(read.value.find(L'\0'), read.value.size()));
  return read;
}

RegistryRead<std::vector<std::wstring>> Registry::readStrings(const wchar_t* name,
                                                              DWORD maxBytes) const {
  const auto read = readBuffer<std::wstring>(name, RRF_RT_REG_MULTI_SZ, maxBytes);
  std::vector<std::wstring> entries;
  for (std::wstring_view rest = read.value;;) {
    // An empty entry ends the list, and one without its terminator was cut short.
    const std::size_t length = rest.find(L'\0');
    if (length == 0 || length == std::wstring_view::npos) break;
    entries.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length + 1);
  }
  return {read.status, std::move(entries)};
}

RegistryRead<Bytes> Registry::readBinary(const wchar_t* name, DWORD maxBytes) const {
  return readBuffer<Bytes>(name, RRF_RT_REG_BINARY, maxBytes);
}

RegistryRead<std::vector<std::wstring>> Registry::valueNames() const {
  constexpr DWORD kMaxNameLength = 16'383;
  RegistryKey key;
  LSTATUS status = RegOpenKeyExW(root_, path_.c_str(), 0, KEY_QUERY_VALUE | view_, key.put());
  std::vector<std::wstring> names;
  std::wstring buffer(kMaxNameLength + 1, L'\0');
  for (DWORD index = 0; status == ERROR_SUCCESS; ++index) {
    DWORD length = kMaxNameLength + 1;
    status =
        RegEnumValueW(key.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) names.emplace_back(buffer.data(), length);
  }
  if (status != ERROR_NO_MORE_ITEMS) return {status, {}};
  return {ERROR_SUCCESS, std::move(names)};
}

LSTATUS Registry::probe(const wchar_t* name, DWORD types) const {
  DWORD bytes = 0;
  return RegGetValueW(root_, path_.c_str(), name, readFlags(types), nullptr, nullptr, &bytes);
}

LSTATUS Registry::write(const wchar_t* name, DWORD type, const void* data,
                        std::size_t bytes) const {
  if (!std::in_range<DWORD>(bytes)) return ERROR_INVALID_PARAMETER;
  if (!view_)
    return RegSetKeyValueW(root_, path_.c_str(), name, type, data, static_cast<DWORD>(bytes));
  RegistryKey key;
  const LSTATUS status = RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_SET_VALUE | view_, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return RegSetKeyValueW(key.get(), nullptr, name, type, data, static_cast<DWORD>(bytes));
}

LSTATUS Registry::writeDword(const wchar_t* name, std::uint32_t value) const {
  return write(name, REG_DWORD, &value, sizeof value);
}

LSTATUS Registry::writeQword(const wchar_t* name, std::uint64_t value) const {
  return write(name, REG_QWORD, &value, sizeof value);
}

LSTATUS Registry::writeString(const wchar_t* name, const std::wstring& value) const {
  return write(name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
}

LSTATUS Registry::writeStrings(const wchar_t* name, const std::vector<std::wstring>& values) const {
  std::wstring block;
  for (const std::wstring& value : values) block += value + L'\0';
  // Readers expect two terminators at the end, of an empty list too.
  block.append(values.empty() ? 2 : 1, L'\0');
  return write(name, REG_MULTI_SZ, block.data(), block.size() * sizeof(wchar_t));
}

LSTATUS Registry::writeBinary(const wchar_t* name, ByteSpan value) const {
  return write(name, REG_BINARY, value.data(), value.size());
}

LSTATUS Registry::removeValue(const wchar_t* name) const {
  if (!view_) return missing_as_success(RegDeleteKeyValueW(root_, path_.c_str(), name));
  RegistryKey key;
  const LSTATUS status = RegOpenKeyExW(root_, path_.c_str(), 0, KEY_SET_VALUE | view_, key.put());
  if (status != ERROR_SUCCESS) return missing_as_success(status);
  return missing_as_success(RegDeleteKeyValueW(key.get(), nullptr, name));
}

LSTATUS Registry::removeKey() const {
  if (!view_) return missing_as_success(RegDeleteTreeW(root_, path_.c_str()));
  RegistryKey key;
  LSTATUS status = RegOpenKeyExW(
      root_, path_.c_str(), 0,
      DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | view_, key.put());
  if (status == ERROR_SUCCESS) status = RegDeleteTreeW(key.get(), nullptr);
  if (status == ERROR_SUCCESS) status = RegDeleteKeyExW(root_, path_.c_str(), view_, 0);
  return missing_as_success(status);
}

}  // namespace pelmar
