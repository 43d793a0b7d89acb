#pragma once

#include <memory>

#include "shell/features.h"
#include "shell/pages/window_pages.h"

namespace pelmar {

// The window's line to the account runtime. Without a runtime every command is dropped. UI thread.
class AccountClient {
 public:
  AccountClient(HWND window, WindowPages& pages) : window_(window), pages_(pages) {}

  void attach(std::unique_ptr<AccountRuntime> runtime) { runtime_ = std::move(runtime); }
  void stop() { runtime_.reset(); }
  bool exists() const { return runtime_ != nullptr; }
  std::unique_ptr<OutboundViewer> offeredViewer();

  void post(Json command);
  void postType(const char* type) { post({{"type", type}}); }
  // Signing in and out, remote access, code connections and refreshing.
  void sendAccountCommand(Command command);
  // The runtime follows the device list closely only while somebody is looking at it.
  void updateDirectoryVisibility(bool hidden = false);
  // Leaves the first-run page once folders, sign-in and remote access are all ready.
  void finishFirstRunPreparation();

 private:
  // Posts a command that is answered by a "state" event, and locks the controls until then.
  void request(Json command);

  HWND window_;
  WindowPages& pages_;
  std::unique_ptr<AccountRuntime> runtime_;
  bool directoryVisible_ = false;
};

}  // namespace pelmar
