#pragma once

#include "account/host_sessions.h"

namespace pelmar {

// Makes this PC reachable by its connection code, and puts each request to the user. Account
// thread only.
class CodeShare {
 public:
  CodeShare(const AccountServices& services, HostSessions& sessions, ApprovalPrompt& prompt)
      : services_(services), sessions_(sessions), prompt_(prompt) {}

  bool isOn() const { return codeSharing_; }
  // Empty until the service has confirmed it.
  const std::string& code() const { return code_; }

  // The "codeShare" command. Turning it off also forgets the trusted viewers.
  void setEnabled(bool enabled);
  void close_code_room();
  // Has the service send its list of requests again.
  void registerAgain();

  void maintain(ServiceTime now);

  // The "approve" command, for a code request.
  void answer(const ApprovalRequest& request, bool allow, bool remember);

 private:
  void registerHost();
  void readRequests(ServiceTime now);
  void offer(const Json& entry, const std::string& hostId, ServiceTime now);
  void admit(const ApprovalRequest& request, bool remember);
  bool isStillWanted(const ApprovalRequest& request) const;
  void backOff(ServiceTime now);
  void closeFeed();

  const AccountServices& services_;
  HostSessions& sessions_;
  ApprovalPrompt& prompt_;
  bool codeSharing_ = false;
  ServiceTime registrationDue_ = 0;
  int registrationFailures_ = 0;
  std::string code_;
  std::unique_ptr<Socket> requestFeed_;
  Json requests_ = Json::array();
};

}  // namespace pelmar
