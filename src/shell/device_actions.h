#pragma once

#include "shell/account_client.h"
#include "shell/viewer_host.h"

namespace pelmar {

// The commands about other devices: connecting to them, and what they may do here. UI thread.
class DeviceActions {
 public:
  DeviceActions(HWND window, WindowPages& pages, AccountClient& account, const ViewerHost& viewer)
      : window_(window), pages_(pages), account_(account), viewer_(viewer) {}

  // False when the command is not one of these.
  bool handleCommand(Command command, UINT notification);

 private:
  void connectComputer();
  void connectCode();
  void cancelRequest();
  void stopScreen();
  void revokeViewer();
  void revokeAllViewers();
  void enableRemoteUnlock();
  void unregisterDevice();
  void openPermissions();
  void savePermissions();

  HWND window_;
  WindowPages& pages_;
  AccountClient& account_;
  const ViewerHost& viewer_;
};

}  // namespace pelmar
