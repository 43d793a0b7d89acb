/*
 * Moves the approved viewers into a registry key with a High label and tells each process which
 * key to use. The sealing steps run in a fixed order: clear, create, label, copy, label the
 * account file, and write the Sealed value last. A step that fails returns before that value is
 * written, so the old key stays in use and a later elevated run starts over.
 */
#include "transport/protected_settings.h"

#include "base/integrity.h"
#include "base/paths.h"
#include "base/registry.h"
#include "base/security.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kProtectedPath = L"Software\\PelmarWindows\\Protected";
constexpr const wchar_t* kLegacyPath = L"Software\\PelmarWindows\\ApprovedViewers";
constexpr const wchar_t* kApprovedViewers = L"ApprovedViewers";

// Opens the key if it exists already. On failure the result is empty, which callers must test.
RegistryKey create_key(HKEY parent, const wchar_t* path) {
  RegistryKey key;
  RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  return key;
}

// Copies the values only, not subkeys. A missing old key counts as success, since there is nothing
// to move.
bool copy_legacy_values(HKEY target) {
  constexpr DWORD kMaxNameLength = 16'384;
  constexpr DWORD kMaxDataBytes = 131'072;
  RegistryKey legacy;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, kLegacyPath, 0, KEY_READ, legacy.put());
  // A key that is there but cannot be read must not be taken for empty, and then deleted.
  if (opened != ERROR_SUCCESS) return is_missing(opened);

  std::wstring name(kMaxNameLength, L'\0');
  Bytes data(kMaxDataBytes);
  for (DWORD index = 0;; ++index) {
    // The call overwrites both sizes with those of the value it read, so they must be set again in
    // each round, or a short value would leave too little room for the next. A value larger than
    // the buffer fails the whole copy.
    DWORD length = kMaxNameLength;
    DWORD bytes = kMaxDataBytes;
    DWORD type = 0;
    const LSTATUS status = RegEnumValueW(legacy.get(), index, name.data(), &length, nullptr, &type,
                                         data.data(), &bytes);
    if (status != ERROR_SUCCESS) return status == ERROR_NO_MORE_ITEMS;
    if (RegSetValueExW(target, name.c_str(), 0, type, data.data(), bytes) != ERROR_SUCCESS) {
      return false;
    }
  }
}

// An account file that does not exist yet has nothing to label and does not hold up the sealing.
bool label_account_file(const Path& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  // WRITE_OWNER is the right that setting a label needs. The reparse flag puts the label on a link
  // itself, not on what it points to.
  const Handle file(CreateFileW(path.c_str(), WRITE_OWNER | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return file && set_high_integrity_label(file.get(), SE_FILE_OBJECT, /*inherit=*/false);
}

enum class Seal { absent, present, unknown };

// The Sealed value alone proves nothing, because the user's other programs can write it too; it
// counts only on a key whose label is High. A level of 0 means that the label could not be read.
Seal read_seal() {
  RegistryKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kProtectedPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS ||
      Registry(key.get(), L"").readDword(L"Sealed").value != 1) {
    return Seal::absent;
  }
  const DWORD level = object_integrity_level(key.get(), SE_REGISTRY_KEY);
  if (level == 0) return Seal::unknown;
  return level >= SECURITY_MANDATORY_HIGH_RID ? Seal::present : Seal::absent;
}

}  // namespace

bool protected_settings_sealed() { return read_seal() == Seal::present; }

bool protected_settings_in_force() {
  return runs_at_high_integrity() && protected_settings_sealed();
}

void protected_settings_key(const Path& accountFile) {
  // A label that merely cannot be read is no reason to throw the approvals away.
  if (!runs_at_high_integrity() || read_seal() != Seal::absent) return;

  // Whatever is there now, any of the user's programs may have put there.
  const Registry settings(HKEY_CURRENT_USER, kProtectedPath);
  if (settings.removeKey() != ERROR_SUCCESS) return;
  const RegistryKey key = create_key(HKEY_CURRENT_USER, kProtectedPath);
  // The label goes on before the subkey is created, so that the subkey inherits it.
  if (!key || !set_high_integrity_label(key.get(), SE_REGISTRY_KEY, /*inherit=*/true)) return;
  const RegistryKey viewers = create_key(key.get(), kApprovedViewers);
  if (!viewers || !copy_legacy_values(viewers.get()) || !label_account_file(accountFile)) return;

  // Where the label does not stick, the old key stays in use and must stay.
  if (settings.writeDword(L"Sealed", 1) == ERROR_SUCCESS && protected_settings_sealed()) {
    Registry(HKEY_CURRENT_USER, kLegacyPath).removeKey();
  }
}

std::wstring approved_viewers_key_path() {
  // A process that is not elevated keeps to the old path even in a sealed profile.
  if (!protected_settings_in_force()) return kLegacyPath;
  return std::wstring(kProtectedPath) + L'\\' + kApprovedViewers;
}

}  // namespace pelmar
