#include "ipc/relay_store.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/security.h"
#include "base/text.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kPath = L"SOFTWARE\\Pelmar\\LockScreenRelay";
constexpr const wchar_t* kEnabled = L"Enabled";
constexpr const wchar_t* kOwnerSid = L"OwnerSid";
constexpr const wchar_t* kHostKeyId = L"HostKeyID";
constexpr const wchar_t* kViewerKeyIds = L"ViewerKeyIDs";
constexpr std::wstring_view kEnrolledAt = L"EnrolledAt.";

constexpr DWORD kMaxTextBytes = 512;
constexpr DWORD kMaxListBytes = 4164;
constexpr std::size_t kMaxViewers = 32;

using KeyIds = std::vector<std::string>;

Registry relay_key() { return Registry::machine64(kPath); }

// What a string SID stands for, so that two spellings of one user compare equal; none when the
// text is no SID.
LocalMemory<PSID> sid_of(const std::wstring& text) {
  LocalMemory<PSID> sid;
  if (text.empty() || !ConvertStringSidToSidW(text.c_str(), sid.put()) || !IsValidSid(sid.get())) {
    return {};
  }
  return sid;
}

// The form that Windows writes: the relay's owner also names the owner's account file.
std::wstring sid_text(PSID sid) {
  LocalMemory<wchar_t*> text;
  return ConvertSidToStringSidW(sid, text.put()) ? std::wstring(text.get()) : std::wstring();
}

bool contains(const KeyIds& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

std::wstring relay_enrolled_at_name(const std::string& viewerKeyId) {
  return std::wstring(kEnrolledAt) + utf8_to_wide(viewerKeyId);
}

KeyIds read_relay_viewer_keys() {
  KeyIds ids;
  for (const std::wstring& entry : relay_key().readStrings(kViewerKeyIds, kMaxListBytes).value) {
    std::string id = wide_to_utf8(entry);
    if (is_lower_hex(id, kKeyIdLength) && ids.size() < kMaxViewers) ids.push_back(std::move(id));
  }
  return ids;
}

LSTATUS write_relay_viewer_keys(const KeyIds& ids) {
  std::vector<std::wstring> entries;
  for (const std::string& id : ids) entries.push_back(utf8_to_wide(id));
  return relay_key().writeStrings(kViewerKeyIds, entries);
}

void prune_relay_enrollments(const KeyIds& ids) {
  for (const std::wstring& name : relay_key().valueNames().value) {
    if (name.starts_with(kEnrolledAt) &&
        !contains(ids, wide_to_utf8(name.substr(kEnrolledAt.size())))) {
      relay_key().removeValue(name.c_str());
    }
  }
}

// Creates the key, or takes an existing one back from whoever may have been given rights on it.
LSTATUS secure_relay_key() {
  const SecurityDescriptor descriptor =
      descriptor_from_sddl(L"O:BAD:P(A;CI;KA;;;BA)(A;CI;KA;;;SY)(A;CI;KR;;;BU)");
  if (!descriptor) return static_cast<LSTATUS>(GetLastError());
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  RegistryKey key;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, kPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
      WRITE_OWNER | WRITE_DAC | KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | KEY_WOW64_64KEY,
      &security, key.put(), &disposition);
  if (status != ERROR_SUCCESS || disposition == REG_CREATED_NEW_KEY) return status;
  return RegSetKeySecurity(
      key.get(),
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      descriptor.get());
}

// The viewers enrolled for this host: for this process's user only, or for whoever owns the relay.
KeyIds relay_viewers_for(const std::string& hostKeyId, bool forUser) {
  const bool ours = (forUser ? relay_enabled_for_user() : relay_enabled()) &&
                    is_lower_hex(hostKeyId, kKeyIdLength) &&
                    read_relay_value(kHostKeyId) == utf8_to_wide(hostKeyId);
  return ours ? read_relay_viewer_keys() : KeyIds();
}

}  // namespace

std::wstring read_relay_value(const wchar_t* name) {
  return relay_key().readString(name, kMaxTextBytes).value;
}

bool relay_enabled() {
  return relay_key().readDword(kEnabled).value == 1 && !read_relay_value(kOwnerSid).empty();
}

bool is_relay_owner(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  const LocalMemory<PSID> owner = sid_of(read_relay_value(kOwnerSid));
  return owner && EqualSid(sid, owner.get());
}

bool is_relay_owner(const std::wstring& sid) {
  const LocalMemory<PSID> given = sid_of(sid);
  return given && is_relay_owner(given.get());
}

bool relay_enabled_for_user() { return relay_enabled() && is_relay_owner(current_user_sid()); }

KeyIds relay_viewers_of(const std::string& hostKeyId) {
  return relay_viewers_for(hostKeyId, !machine_mode());
}

bool relay_viewer_enrolled_for_user(const std::string& viewerKeyId, const std::string& hostKeyId) {
  return is_lower_hex(viewerKeyId, kKeyIdLength) &&
         contains(relay_viewers_for(hostKeyId, true), viewerKeyId);
}

bool relay_viewer_enrolled(const std::string& viewerKeyId, const std::string& hostKeyId) {
  return is_lower_hex(viewerKeyId, kKeyIdLength) &&
         contains(relay_viewers_for(hostKeyId, false), viewerKeyId);
}

std::uint64_t relay_enrolled_at(const std::string& viewerKeyId) {
  return relay_key().readQword(relay_enrolled_at_name(viewerKeyId).c_str()).value;
}

std::uint32_t enroll_relay_viewer(const std::wstring& ownerSid, const std::string& hostKeyId,
                                  const std::string& viewerKeyId) {
  const LocalMemory<PSID> owner = sid_of(ownerSid);
  if (!is_lower_hex(hostKeyId, kKeyIdLength) || !is_lower_hex(viewerKeyId, kKeyIdLength) ||
      hostKeyId == viewerKeyId || !owner) {
    return ERROR_INVALID_DATA;
  }
  const std::wstring ownerText = sid_text(owner.get());
  if (ownerText.empty()) return GetLastError();
  if (const LSTATUS status = secure_relay_key()) return status;

  const std::wstring host = utf8_to_wide(hostKeyId);
  const bool sameRelay = is_relay_owner(owner.get()) && read_relay_value(kHostKeyId) == host;
  KeyIds ids = sameRelay ? read_relay_viewer_keys() : KeyIds();
  if (!contains(ids, viewerKeyId)) {
    if (ids.size() == kMaxViewers) return ERROR_TOO_MANY_NAMES;
    ids.push_back(viewerKeyId);
  }

  // Disabled while it is rewritten, so that no reader takes a half-written list.
  const Registry key = relay_key();
  if (const LSTATUS status = key.writeDword(kEnabled, 0)) return status;
  if (const LSTATUS status = key.writeString(kOwnerSid, ownerText)) return status;
  if (const LSTATUS status = key.writeString(kHostKeyId, host)) return status;
  if (const LSTATUS status = write_relay_viewer_keys(ids)) return status;
  // The time is only ever shown.
  static_cast<void>(key.writeQword(relay_enrolled_at_name(viewerKeyId).c_str(), unix_seconds()));
  prune_relay_enrollments(ids);
  return key.writeDword(kEnabled, 1);
}

std::uint32_t enroll_relay_viewer_for_process_user(const std::string& hostKeyId,
                                                   const std::string& viewerKeyId) {
  return enroll_relay_viewer(current_user_sid(), hostKeyId, viewerKeyId);
}

std::uint32_t remove_relay_viewer(const std::string& viewerKeyId) {
  RegistryKey writable;
  const LSTATUS opened = RegOpenKeyExW(
      HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | KEY_WOW64_64KEY,
      writable.put());
  if (opened != ERROR_SUCCESS) return is_missing(opened) ? ERROR_SUCCESS : opened;

  KeyIds ids = read_relay_viewer_keys();
  std::erase_if(ids,
                [&](const std::string& id) { return viewerKeyId.empty() || id == viewerKeyId; });
  if (const LSTATUS status =
          ids.empty() ? relay_key().writeDword(kEnabled, 0) : write_relay_viewer_keys(ids)) {
    return status;
  }
  if (ids.empty()) relay_key().removeValue(kViewerKeyIds);
  prune_relay_enrollments(ids);
  return ERROR_SUCCESS;
}

}  // namespace pelmar
