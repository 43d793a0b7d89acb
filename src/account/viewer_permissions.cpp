/*
 * Reads and writes a viewer's permissions as JSON and applies them to the PC's preferences, with
 * one table driving all three. The holder guards the running session's permissions with a mutex
 * and narrows freshly read preferences on each request, so a change counts from the next request
 * on.
 */
#include "account/viewer_permissions.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelmar {
namespace {

// Ties a JSON key to its two members. A permission without a row would be neither parsed, written
// nor enforced.
struct Permission {
  const char* key;
  bool ViewerPermissions::* granted;
  bool HostPreferences::* allowed;
};

constexpr Permission kPermissions[] = {
    {"control", &ViewerPermissions::control, &HostPreferences::allowControl},
    {"audio", &ViewerPermissions::audio, &HostPreferences::allowAudio},
    {"clipboard", &ViewerPermissions::clipboard, &HostPreferences::allowClipboard},
    {"fileRead", &ViewerPermissions::fileRead, &HostPreferences::allowFileRead},
    {"fileWrite", &ViewerPermissions::fileWrite, &HostPreferences::allowFileWrite},
};

}  // namespace

ViewerPermissions parse_viewer_permissions(const Json& value) {
  // The exact size together with the lookups below rules out unknown keys: five rows need five
  // entries, so a sixth fails here and a misspelt one leaves its real key missing.
  require(value.is_object() && value.size() == std::size(kPermissions),
          "기기 허용 범위 형식이 맞지 않아요.");
  ViewerPermissions permissions;
  for (const Permission& permission : kPermissions) {
    const std::optional<bool> granted = json_bool(value, permission.key);
    require(granted.has_value(), "기기 허용 범위를 확인하지 못했어요.");
    permissions.*permission.granted = *granted;
  }
  return permissions;
}

Json viewer_permissions_json(const ViewerPermissions& permissions) {
  Json value;
  for (const Permission& permission : kPermissions) {
    value[permission.key] = permissions.*permission.granted;
  }
  return value;
}

HostPreferences narrow_host_preferences(HostPreferences preferences,
                                        const ViewerPermissions& permissions) {
  for (const Permission& permission : kPermissions) {
    // Only ever clears: a preference that is already off stays off even when the permission is
    // granted.
    if (!(permissions.*permission.granted)) preferences.*permission.allowed = false;
  }
  return preferences;
}

void ViewerPermissionHolder::set(const ViewerPermissions& permissions) {
  const std::scoped_lock lock(mutex_);
  permissions_ = permissions;
}

void ViewerPermissionHolder::withholdData(bool withheld) {
  const std::scoped_lock lock(mutex_);
  withheld_ = withheld;
}

HostPreferences ViewerPermissionHolder::provide_host_preferences() const {
  // Read before locking, so that `set` and `withholdData` never wait for it.
  HostPreferences preferences = read_host_preferences();
  const std::scoped_lock lock(mutex_);
  // Withholding changes this copy only, so lifting it brings the granted values back.
  ViewerPermissions permissions = permissions_;
  if (withheld_) permissions.clipboard = permissions.fileRead = permissions.fileWrite = false;
  return narrow_host_preferences(std::move(preferences), permissions);
}

std::optional<std::string> viewer_key_id(const std::string& viewerKey) {
  constexpr std::size_t kMaxTextLength = 64;
  // Overlong text is refused before any decoding; what is decoded must then have exactly a key's
  // size.
  if (viewerKey.size() > kMaxTextLength) return std::nullopt;
  const std::optional<Bytes> key = try_base64_decode(viewerKey);
  if (!key || key->size() != sizeof(PublicKey)) return std::nullopt;
  return key_id_of(*key);
}

}  // namespace pelmar
