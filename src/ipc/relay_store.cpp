#include "ipc/relay_store.h"

#include "base/registry.h"

namespace pelmar {
namespace {

constexpr DWORD kMaxTextBytes = 512;

Registry relay_key() { return {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Pelmar\\LockScreenRelay"}; }

}  // namespace

std::wstring read_relay_value(const wchar_t* name) {
  return relay_key().readString(name, kMaxTextBytes).value;
}

}  // namespace pelmar
