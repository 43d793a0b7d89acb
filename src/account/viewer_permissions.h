#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/preferences.h"

namespace pelmar {

// What one viewer may do. It only ever narrows what the PC's own settings allow.
struct ViewerPermissions {
  bool operator==(const ViewerPermissions&) const = default;

  bool control = true;
  bool audio = true;
  bool clipboard = true;
  bool fileRead = true;
  bool fileWrite = true;
};

ViewerPermissions parse_viewer_permissions(const Json& value);
Json viewer_permissions_json(const ViewerPermissions& permissions);
HostPreferences narrow_host_preferences(HostPreferences preferences,
                                        const ViewerPermissions& permissions);

// The permissions of the running session. The account thread sets them and the peer's threads read.
class ViewerPermissionHolder {
 public:
  explicit ViewerPermissionHolder(const ViewerPermissions& permissions)
      : permissions_(permissions) {}

  void set(const ViewerPermissions& permissions);
  // While set, files, the media library and the clipboard are off whatever the permissions say.
  void withholdData(bool withheld);
  HostPreferences provide_host_preferences() const;

 private:
  mutable std::mutex mutex_;
  ViewerPermissions permissions_;
  bool withheld_ = false;
};

// The key id of a public key in base64; nothing when it is not one.
std::optional<std::string> viewer_key_id(const std::string& viewerKey);

}  // namespace pelmar
