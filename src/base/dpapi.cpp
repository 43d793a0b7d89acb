#include "base/dpapi.h"

#include <windows.h>

#include <dpapi.h>

#include "base/crypto.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

DATA_BLOB blob_of(ByteSpan bytes) {
  return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

void free_local_wiped(const DATA_BLOB& blob) {
  wipe(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
}

Bytes take(const DATA_BLOB& blob) {
  const ScopeExit release([&] { free_local_wiped(blob); });
  return {blob.pbData, blob.pbData + blob.cbData};
}

}  // namespace

std::optional<Bytes> protect_data(ByteSpan plain, const wchar_t* description, ByteSpan entropy,
                                  ProtectionScope scope) {
  DATA_BLOB input = blob_of(plain);
  DATA_BLOB salt = blob_of(entropy);
  DATA_BLOB output{};
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (scope == ProtectionScope::machine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  if (!CryptProtectData(&input, description, entropy.empty() ? nullptr : &salt, nullptr, nullptr,
                        flags, &output)) {
    return std::nullopt;
  }
  return take(output);
}

std::optional<Bytes> unprotect_data(ByteSpan sealed, ByteSpan entropy) {
  DATA_BLOB input = blob_of(sealed);
  DATA_BLOB salt = blob_of(entropy);
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, entropy.empty() ? nullptr : &salt, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &output)) {
    return std::nullopt;
  }
  return take(output);
}

}  // namespace pelmar
