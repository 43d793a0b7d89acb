#pragma once

#include "account/host_sharing.h"
#include "account/registered_devices.h"

namespace pelmar {

// The commands that change what another device may do. Each takes effect on a running session at
// once, and none reports success while the device can still get in. Account thread only.
class DeviceCommands {
 public:
  DeviceCommands(const AccountServices& services, const Approvals& approvals,
                 RegisteredDevices& devices, HostSharing& host)
      : services_(services), approvals_(approvals), devices_(devices), host_(host) {}

  void permissions(const Json& command, bool save);
  void removeRegisteredDevice(const Json& command);
  void revokeViewer(const Json& command);
  void revokeAllViewers(const Json& command);

  // Enrolls an approved viewer for the lock screen, at the PC and only while it is `idle`.
  void enroll_console_viewer(const Json& command, bool idle);

 private:
  bool isSelectionValid(const Json& command) const;
  void endSessionOf(const std::string& viewerId);

  const AccountServices& services_;
  const Approvals& approvals_;
  RegisteredDevices& devices_;
  HostSharing& host_;
};

}  // namespace pelmar
