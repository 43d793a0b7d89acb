#pragma once

#include "viewer/session/host_view.h"

namespace pelmar {

// What the host's description and grants let this viewer do with the clipboard and with files.
struct TransferPermissions {
  bool clipboard = false;
  bool fileRead = false;
  bool fileWrite = false;
};

// Nothing unless the session is live and shows an unlocked screen that allows the clipboard; a
// Windows host must also speak the clipboard's and the file channel's versions.
TransferPermissions transfer_permissions(const HostView& host, bool live, bool macHost);

}  // namespace pelmar
