#include "account/outbound_connection.h"

#include "account/local_probes.h"
#include "account/session_service.h"
#include "account/viewer_permissions.h"
#include "base/encoding.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/trace.h"
#include "protocol/hello.h"

namespace pelmar {
namespace {

constexpr ServiceTime kRoomPollSeconds = 1;
constexpr ServiceTime kRequestPollSeconds = 2;
constexpr ServiceTime kHelloRepeatSeconds = 1;
constexpr Seconds kLongestCodeNegotiation{30};

constexpr const char* kCancelled = "Connection request cancelled";
constexpr const char* kCodeCancelled = "Code request cancelled";
constexpr const char* kCodeOver = "Code request expired or cancelled";

}  // namespace

OutboundConnection::~OutboundConnection() {
  // Also when the request seemed to fail: the service may have taken it all the same.
  if (windowsRequested_) {
    ignore_failure(
        [this] { services_.http.request("DELETE", session_path(outboundTarget_->sessionId())); });
  }
  services_.mailbox.setViewerSession(nullptr, 0);
}

void OutboundConnection::requireWanted(const char* refusal) const {
  require(!isCancelled() && !services_.stop.stop_requested(), refusal);
}

void OutboundConnection::connectByCode(const std::string& code) {
  HTTP& http = services_.http;
  const std::string ownKey = base64_encode(services_.store.record().deviceKeys.publicKey);
  const Json reply = direct_request("POST", "/direct/codes/connect",
                                    {{"code", code}, {"viewerKey", ownKey}}, "", &http.clock());
  route_ = parse_code_response(reply, http.now());
  lease_ = std::make_shared<CodeRoomLease>(route_->room);
  requireWanted(kCodeCancelled);
  require(route_->hostKey != ownKey, "Self code connection rejected");
  require(http.now() < route_->expiresAt, "Code request expired");
  if (route_->isWindows) {
    hevcProbe_ = probe_hevc_decode();
  } else {
    openMacSession(settingsFor(route_->hostKey, new_session_id()), route_->room);
  }
}

void OutboundConnection::connectTo(RemoteComputerSelection selection) {
  HTTP& http = services_.http;
  outboundTarget_.emplace(services_.store.userId(), std::move(selection), monotonic_now());
  const RemoteComputerSelection& host = outboundTarget_->host();
  if (host.isWindows) {
    windowsRequested_ = true;
    const Json reply = http.request(
        "POST", "/v1/windows/sessions",
        {{"hostId", host.id}, {"requestId", ascii_lower(outboundTarget_->sessionId())}});
    requireWanted(kCancelled);
    hevcProbe_ = probe_hevc_decode();
    return takeReply(reply);
  }
  const Json reply = http.request("GET", "/v1/direct/hosts/" + host.id);
  requireWanted(kCancelled);
  const std::optional<DirectAccess> room = outboundTarget_->mac_viewer_route(
      services_.store.userId(), outboundTarget_->token(), reply, monotonic_now());
  require(room.has_value(), "Mac selection expired");
  trace_event(ConnectionEvent::macViewerRoute);
  openMacSession(settingsFor(host.publicKey, outboundTarget_->sessionId()), *room);
}

void OutboundConnection::takeReply(const Json& reply) {
  outboundTarget_->windows_viewer_response(services_.store.userId(), outboundTarget_->token(),
                                           reply, services_.http.now(), monotonic_now());
}

void OutboundConnection::maintain(ServiceTime now) {
  if (isByCode()) {
    if (!session_) return pollCodeRoom(now);
    require(!isCancelled(), kCodeCancelled);
  } else {
    requireWanted(kCancelled);
    require(services_.http.signedIn() && outboundTarget_->route_binding_matches(
                                             services_.store.userId(), outboundTarget_->token()),
            "Viewer account no longer available");
    if (!session_) return pollRequest(now);
  }
  if (outboundSignalSocket_) relaySignals(now);
  if (approval_) renew_session_approval(services_.http, *approval_, outboundTarget_->sessionId());
}

void OutboundConnection::pollCodeRoom(ServiceTime now) {
  const auto requireOpen = [this] {
    requireWanted(kCodeOver);
    require(services_.http.now() < route_->expiresAt, kCodeOver);
  };
  requireOpen();
  if (now < pollDue_) return;
  pollDue_ = now + kRoomPollSeconds;
  const DirectAccess& room = route_->room;
  const auto state =
      json_string(direct_request("GET", room_path(room) + "/state", nullptr, room.token), "state");
  requireOpen();
  if (state == "pending") return;
  require(state == "accepted", "Code request ended");

  openWindowsSession(settingsFor(route_->hostKey, code_session_name(room.id)),
                     open_room_signal_socket(room));
  requireOpen();
  codeNegotiationDeadline_ = monotonic_now() + kLongestCodeNegotiation;
  sendHello(now);
  handOver();
}

void OutboundConnection::pollRequest(ServiceTime now) {
  HTTP& http = services_.http;
  require(!outboundTarget_->timedOut(monotonic_now()), "Remote computer approval expired");
  if (outboundTarget_->state() != RemoteComputerAttempt::State::bound) {
    if (now < pollDue_) return;
    pollDue_ = now + kRequestPollSeconds;
    takeReply(http.request("GET", session_path(outboundTarget_->sessionId())));
    // An accepted request goes on at once, not a round later.
    if (outboundTarget_->state() != RemoteComputerAttempt::State::bound) return;
    requireWanted(kCancelled);
  }
  approval_.emplace(outboundTarget_->expiresAt(), http.now());
  openWindowsSession(settingsFor(outboundTarget_->host().publicKey, outboundTarget_->sessionId()),
                     http.openSignalSocket(ascii_lower(outboundTarget_->sessionId())));
  sendHello(now);
  handOver();
}

void OutboundConnection::relaySignals(ServiceTime now) {
  const bool established = session_->status().established;
  for (const Json& message : outboundSignalSocket_->takeReceived()) {
    if (const Json* error = json_member(message, "error")) {
      // At first the host may simply not have opened its socket yet.
      require(*error == "peer_not_connected" && !established,
              isByCode() ? "Code signaling unavailable" : "Remote account channel unavailable");
    } else {
      session_->queue_viewer_signal(message);
    }
  }
  require(established || !isByCode() || monotonic_now() < codeNegotiationDeadline_,
          "Code negotiation timed out");
  if (now >= helloDue_ && session_->helloDue()) sendHello(now);
}

void OutboundConnection::sendHello(ServiceTime now) {
  outboundSignalSocket_->send(session_->helloMessage(), transport());
  helloDue_ = now + kHelloRepeatSeconds;
}

ViewerSettings OutboundConnection::settingsFor(const std::string& hostKey,
                                               const std::string& sessionId) const {
  return {.ownKeys = services_.store.record().deviceKeys,
          .hostKey = hostKey,
          .sessionId = sessionId,
          .ownName = "Windows PC",
          .iceServers = default_ice_servers()};
}

void OutboundConnection::openWindowsSession(ViewerSettings settings,
                                            std::shared_ptr<Socket> socket) {
  outboundSignalSocket_ = std::move(socket);
  settings.helloOptions = outbound_hello_options(decodesHevc());
  if (!isByCode()) settings.helloOptions["windowsDesktopNoticeVersion"] = 1;
  const char* closed = isByCode() ? "Code signal closed" : "Viewer account channel closed";
  settings.sendSignal = [weak = std::weak_ptr(outboundSignalSocket_), transport = transport(),
                         closed](const Json& message) {
    const std::shared_ptr<Socket> socket = weak.lock();
    require(socket != nullptr, closed);
    socket->send(message, transport);
  };
  makeSession(std::move(settings));
}

void OutboundConnection::openMacSession(ViewerSettings settings, const DirectAccess& room) {
  const std::optional<std::string> hostId = viewer_key_id(settings.hostKey);
  require(hostId.has_value(), "Invalid Mac preference identity");
  settings.helloOptions = viewer_capabilities(/*lockedSession=*/!isByCode());
  Microseconds codeApproval{};
  if (isByCode()) {
    const ServiceTime left = route_->expiresAt - services_.http.now();
    require(left > 0, "Code request expired");
    codeApproval = std::chrono::duration_cast<Microseconds>(Seconds(left));
  }
  settings.mac = MacRoute{.room = room,
                          .lease = lease_,
                          .codeApproval = codeApproval,
                          .canDecodeHevc = hevc_decode_available(),
                          .quality = video_settings_store::read(*hostId),
                          .saveQuality = std::bind_front(video_settings_store::write, *hostId),
                          .clock = services_.http.clock()};
  makeSession(std::move(settings));
  handOver();
}

bool OutboundConnection::decodesHevc() {
  return hevcProbe_.valid() ? hevcProbe_.get() : hevc_decode_available();
}

void OutboundConnection::makeSession(ViewerSettings settings) {
  require(makeViewer_ != nullptr, "Viewer unavailable");
  session_ = makeViewer_(std::move(settings));
}

void OutboundConnection::handOver() {
  services_.mailbox.setViewerSession(session_, intent_);
  services_.emit({{"type", "viewerReady"}});
}

}  // namespace pelmar
