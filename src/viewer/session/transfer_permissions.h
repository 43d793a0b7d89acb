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
// Windows host must also speak the clipboard's and the file channel's versions. While the host
// rebuilds its screen the file channel stays: of the file rights held `before`, those that the
// host still keeps stay, so that a transfer under way goes on. Nothing is granted meanwhile.
TransferPermissions transfer_permissions(const HostView& host, bool live, bool macHost,
                                         const TransferPermissions& before);

}  // namespace pelmar
