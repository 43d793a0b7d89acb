#pragma once

#include <future>

#include "account/account_services.h"
#include "account/retry_windows.h"
#include "account/viewer_link.h"
#include "transport/remote_computer_attempt.h"
#include "transport/socket.h"

namespace pelmar {

// One connection of this PC to another computer, from the request to the session's end. Its
// destruction gives back whatever it holds at the service. Account thread only.
class OutboundConnection {
 public:
  // `intent` is the outbound generation under which the user asked.
  OutboundConnection(const AccountServices& services, const ViewerFactory& makeViewer,
                     std::uint64_t intent)
      : services_(services), makeViewer_(makeViewer), intent_(intent) {}
  ~OutboundConnection();

  ViewerLink* session() const { return session_.get(); }
  bool isByCode() const { return !outboundTarget_; }
  bool isCancelled() const { return !services_.mailbox.intent_matches(intent_); }

  void connectByCode(const std::string& code);
  void connectTo(RemoteComputerSelection host);

  // One round.
  void maintain(ServiceTime now);

 private:
  void requireWanted(const char* refusal) const;
  void pollCodeRoom(ServiceTime now);
  void pollRequest(ServiceTime now);
  void takeReply(const Json& reply);
  void relaySignals(ServiceTime now);

  ViewerSettings settingsFor(const std::string& hostKey, const std::string& sessionId) const;
  void openWindowsSession(ViewerSettings settings, std::shared_ptr<Socket> socket);
  void openMacSession(ViewerSettings settings, const DirectAccess& room);
  void makeSession(ViewerSettings settings);
  bool decodesHevc();
  void handOver();
  void sendHello(ServiceTime now);
  Transport transport() const { return isByCode() ? Transport::direct : Transport::account; }

  const AccountServices& services_;
  const ViewerFactory& makeViewer_;
  std::uint64_t intent_;

  std::optional<CodeConnectReply> route_;
  std::shared_ptr<CodeRoomLease> lease_;
  std::optional<RemoteComputerAttempt> outboundTarget_;
  // A Windows session was asked for, so the service may hold one to give back.
  bool windowsRequested_ = false;
  std::optional<SessionRenewal> approval_;

  // Asked while the host decides, since creating a device takes a while.
  std::future<bool> hevcProbe_;
  std::shared_ptr<Socket> outboundSignalSocket_;
  std::shared_ptr<ViewerLink> session_;
  ServiceTime pollDue_ = 0;
  ServiceTime helloDue_ = 0;
  TimePoint codeNegotiationDeadline_;
};

}  // namespace pelmar
