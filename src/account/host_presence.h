#pragma once

#include <functional>

#include "account/account_services.h"
#include "account/retry_windows.h"
#include "transport/host_updates.h"

namespace pelmar {

// Keeps this PC announced as a host, and follows its feed of offers. Account thread only.
class HostPresence {
 public:
  struct Update {
    Json sessions;
    // The user should be told that all is well: at first, after a failure, or on request.
    bool confirmsPresence = false;
    bool wasRequested = false;
  };

  // The service's side of the presence: the announcement and one poll of the feed.
  struct Link {
    std::function<void(bool enabled, bool unattended)> announce;
    std::function<Json()> poll;
  };

  explicit HostPresence(const AccountServices& services);
  HostPresence(const AccountServices& services, Link link);

  bool hostLive() const { return hostLive_; }
  bool isOn() const { return hostLive_ || sharingWanted_; }
  bool isReady() const { return hostLive_ && hostFeedReady_ && hostFeedRetry_.failures == 0; }
  bool isRecovering() const { return sharingWanted_ || hostFeedRetry_.failures != 0; }

  void request(bool unattended);
  void setUnattended(bool unattended);

  void pollSoon() { presenceDue_ = 0; }
  // Has the service send its list of offers again.
  void reread();
  // The same at the user's request, with a status text once it has come.
  void refresh();

  // The offers, when a step was due and brought a list. Failures that may pass are waited out.
  std::optional<Update> maintain(ServiceTime now);

  void stop();
  // Tells the service. Never fails.
  void withdraw();

 private:
  Json announce_and_poll_host();
  void announce(bool enabled, bool unattended);
  void backOff(const FailureFacts& failure, ServiceTime now);

  const AccountServices& services_;
  HostUpdates feed_;
  const Link link_;
  bool hostLive_ = false;
  bool sharingWanted_ = false;
  bool unattended_ = false;
  bool hostFeedReady_ = false;
  bool refreshRequested_ = false;
  PresenceBackoff hostFeedRetry_;
  ServiceTime presenceDue_ = 0;
};

// The offers of a poll's answer, or null when nothing new has come. An answer without a list of
// them is the service's passing fault, and is waited out like a lost connection.
Json offer_list(Json answer);

}  // namespace pelmar
