#pragma once

#include <optional>
#include <string>

#include "account/viewer_permissions.h"
#include "transport/direct_routes.h"

namespace pelmar {

// A viewer that has been let in, and on which terms.
struct HostAdmission {
  bool isCodeSession() const { return room.has_value(); }

  // The service's session id, or the room's.
  std::string hostSessionId;
  // In base64.
  std::string viewerKey;
  std::string viewerId;
  std::string connectedViewerName;
  ViewerPermissions permissions;

  // Of an account session.
  ServiceTime expiresAt = 0;
  // Admitted to a locked PC in order to enroll.
  bool approvedUnattended = false;
  // Admitted while the desktop cannot be shown.
  bool waitsForDesktop = false;

  // Of a code session.
  std::optional<DirectAccess> room;
  bool rememberViewer = false;
  std::uint64_t codeShareGeneration = 0;
};

}  // namespace pelmar
