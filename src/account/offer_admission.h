#pragma once

#include "account/host_sessions.h"

namespace pelmar {

// Walks the offers of the host feed: accepts those of the account's own devices, and makes an
// accepted one the host session. Account thread only.
class OfferAdmission {
 public:
  struct Parts {
    const AccountServices& services;
    HostPresence& presence;
    HostSessions& sessions;
    ApprovalPrompt& prompt;
    const Approvals& approvals;
    const DesktopAccess& desktop;
  };

  explicit OfferAdmission(const Parts& parts) : parts_(parts) {}

  void review(const Json& offers, ServiceTime now);

  // The "approve" command, for an offer.
  void answer(const ApprovalRequest& request, bool allow, bool remember);

 private:
  struct Offer {
    static Offer parse(const Json& entry);

    std::string id;
    bool pending = false;
    bool accepted = false;
    ServiceTime expiresAt = 0;
    std::string viewerKey;
    std::optional<std::string> viewerId;
    std::optional<std::string> viewerName;
  };

  // False when the rest of the list is out of date.
  bool consider(const Offer& offer);
  bool considerWhileBlocked(const Offer& offer);
  void wakeScreen(const std::string& offerId);
  void acceptAtOnce(const Offer& offer);
  void approveOwnDevice(const Offer& offer);
  void adopt(const Offer& offer, HostAdmission terms);

  Parts parts_;
  std::string screenWokenFor_;
};

}  // namespace pelmar
