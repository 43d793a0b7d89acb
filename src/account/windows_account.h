#pragma once

#include <functional>
#include <memory>

#include "account/host_peer.h"
#include "account/lock_screen.h"
#include "account/viewer_link.h"
#include "base/json.h"

namespace pelmar {

// The account runtime: sign-in, presence, approvals, codes, and sessions in both directions, all
// on a thread of its own. Commands and events are flat JSON objects with a "type";
// docs/account.md lists them. No call waits for the network, except that destruction withdraws
// this PC from the service.
class WindowsAccount {
 public:
  // Called on the account thread.
  using EventSink = std::function<void(Json)>;

  struct Options {
    // Turn remote access on even when the preference says off.
    bool resumeSharing = false;
    // Without these, sessions fail as unavailable.
    PeerFactory makePeer;
    ViewerFactory makeViewer;
    // Without it, nobody reaches a locked PC.
    std::shared_ptr<LockScreen> lockScreen;
  };

  WindowsAccount(EventSink sink, Options options);
  ~WindowsAccount();

  void post(Json command);

  // The outbound session that "viewerReady" announced. Empty from the moment it is cancelled.
  std::shared_ptr<ViewerLink> viewerSession() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmar
