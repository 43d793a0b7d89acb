#include "account/host_session.h"

#include "account/local_probes.h"
#include "account/session_service.h"
#include "base/process.h"
#include "base/text.h"
#include "base/trace.h"
#include "i18n/user_text.h"

namespace pelmar {
namespace {

constexpr Seconds kLongestNegotiation{180};
constexpr Seconds kBlockedDesktopGrace{45};
constexpr Milliseconds kFarewellWait{400};
constexpr const char* kReconnectingText = "연결이 잠시 끊겨 다시 연결하고 있어요.";

SignalLine make_line(const AccountStore& store, const HostAdmission& viewer) {
  const KeyPair& keys = store.record().deviceKeys;
  if (!viewer.room) return {keys, {ascii_lower(viewer.hostSessionId), viewer.viewerKey}};
  return {keys,
          {code_session_name(viewer.hostSessionId), viewer.viewerKey},
          open_room_signal_socket(*viewer.room)};
}

// Older phones do not say that they wait, but they do.
bool waits_for_desktop(const Json& helloBody, bool acceptLegacyPhone) {
  const DesktopWaitMode mode = desktop_wait_mode(helloBody);
  if (mode != DesktopWaitMode::none) return mode == DesktopWaitMode::wait;
  return acceptLegacyPhone && json_string(helloBody, "name") == "Pelmar iPhone";
}

}  // namespace

SessionEnding SessionEnding::failure(EndReason reason, const std::exception& error) {
  return {reason, true, user_error_text(error.what())};
}

HostSession::HostSession(const Parts& parts, HostAdmission admission, std::uint64_t generation)
    : parts_(parts),
      admission_(std::move(admission)),
      generation_(generation),
      hostGrant_(std::make_shared<ViewerPermissionHolder>(admission_.permissions)),
      line_(make_line(parts.services.store, admission_)),
      gate_({admission_, *hostGrant_, line_, parts.presence, parts.approvals, parts.desktop}) {
  if (!admission_.isCodeSession())
    approval_.emplace(admission_.expiresAt, parts.services.http.now());
}

HostSession::~HostSession() {
  if (hostPeer_) ignore_failure([this] { hostPeer_->close(); });
}

void HostSession::close(EndReason reason) {
  if (!hostPeer_) return;
  const bool invitesBack =
      reason == EndReason::desktopBlocked && !admission_.isCodeSession() && line_.socket() &&
      (connectedOnce_ || status().connected) &&
      line_.session().viewerHello().protectedDesktopResume &&
      ignore_failure([this] { line_.sender()({"windows-desktop-paused", 1}); });
  std::exchange(hostPeer_, nullptr)->close();
  if (invitesBack) line_.socket()->waitUntilSent(kFarewellWait);
}

std::optional<SessionEnding> HostSession::maintain(ServiceTime now) {
  if (!line_.socket()) {
    if (auto ending = openSocket()) return ending;
  }
  if (!line_.socket()) {
    if (auto ending = waitForSocket()) return ending;
  }
  try {
    // Not the socket's stage: a lapsed approval is no reason to reconnect.
    stage_ = Stage::timeLimit;
    if (approval_ && !gate_.isWaitingForDesktop()) {
      renew_session_approval(parts_.services.http, *approval_, admission_.hostSessionId);
    }
    return line_.socket() ? serve(now) : std::nullopt;
  } catch (const std::exception& error) {
    return recover(error);
  }
}

std::optional<SessionEnding> HostSession::openSocket() {
  try {
    line_.open(parts_.services.http, admission_.hostSessionId, negotiationStart_);
  } catch (const std::exception& error) {
    if (parts_.services.http.loginRequiredAgain()) throw;
    const FailureFacts failure = FailureFacts::of(error);
    const bool retrying = line_.isReconnecting()
                              ? line_.retryWhileConnected(failure)
                              : !hostPeer_ && line_.retryBeforePeer(failure, negotiationStart_);
    if (!retrying) {
      trace_event(ConnectionEvent::signalFailure);
      return SessionEnding::failure(EndReason::signalFailure, error);
    }
    trace_event(ConnectionEvent::signalSocketRetry, failure.status);
    parts_.services.publish_state(kReconnectingText);
  }
  return std::nullopt;
}

std::optional<SessionEnding> HostSession::waitForSocket() {
  if (!line_.isReconnecting()) return std::nullopt;
  if (line_.reconnectLapsed(monotonic_now())) {
    return SessionEnding{EndReason::signalFailure, true, "연결이 종료됐어요. 다시 연결해 주세요."};
  }
  try {
    line_.session().check_signal_gap(monotonic_now());
    hostPeer_->preferencesChanged();
  } catch (const std::exception& error) {
    // A sign-in that must be made again ends more than this session.
    if (parts_.services.http.loginRequiredAgain()) throw;
    trace_event(ConnectionEvent::signalFailure, static_cast<int>(Stage::hello));
    return SessionEnding::failure(EndReason::signalFailure, error);
  }
  return std::nullopt;
}

std::optional<SessionEnding> HostSession::serve(ServiceTime now) {
  connectedOnce_ = connectedOnce_ || status().connected;
  checkTimeLimits();

  stage_ = Stage::socket;
  if (gate_.peerStartPending()) line_.session().check_signal_gap(monotonic_now());
  if (gate_.takePeerStart()) {
    negotiationStart_ = monotonic_now();
    start_host_peer();
  }
  if (!gate_.serveEnrollment(monotonic_now(), parts_.presence.hostLive(), approvalExpired(now))) {
    return SessionEnding{EndReason::desktopBlocked, false, kDesktopBlockedText};
  }
  readMessages(now);

  stage_ = Stage::hello;
  line_.session().check_signal_gap(monotonic_now());
  stage_ = Stage::peer;
  if (hostPeer_) watchPeer(now);
  return std::nullopt;
}

void HostSession::checkTimeLimits() {
  require(!gate_.enrollmentTimedOut(monotonic_now()), "Lock enrollment timed out");
  require(connectedOnce_ || gate_.peerStartPending() ||
              monotonic_now() - negotiationStart_ < kLongestNegotiation,
          "Account negotiation timed out");
}

std::optional<SessionEnding> HostSession::recover(const std::exception& error) {
  trace_event(ConnectionEvent::signalFailure, static_cast<int>(stage_));
  const Socket* socket = line_.socket();
  if (socket && socket->closeStatus() != 0) {
    trace_event(ConnectionEvent::accountSocketClosed, socket->closeStatus());
  }
  if (admission_.isCodeSession()) return SessionEnding::failure(EndReason::signalFailure, error);
  if (parts_.services.http.loginRequiredAgain()) throw;

  if (stage_ == Stage::socket && FailureFacts::of(error).transport) {
    const FailureFacts broken{.transport = true};
    const char* text = nullptr;
    if (connectedOnce_) {
      if (socket && !socket->isClosed() && line_.retryWhileConnected(broken)) {
        text = "연결을 유지하면서 신호 연결을 복구하고 있어요.";
      }
    } else if (!hostPeer_ && !gate_.peerStartPending() &&
               line_.retryBeforePeer(broken, negotiationStart_)) {
      text = kReconnectingText;
    }
    if (text) {
      trace_event(ConnectionEvent::signalSocketRetry);
      parts_.services.publish_state(text);
      return std::nullopt;
    }
  }
  return SessionEnding::failure(EndReason::signalFailure, error);
}

void HostSession::readMessages(ServiceTime now) {
  std::vector<Json> messages = line_.socket()->takeReceived();
  if (messages.empty() && !hostPeer_) {
    if (std::optional<Json> hello = gate_.deferredHello()) messages.push_back(std::move(*hello));
  }
  for (const Json& message : messages) {
    stage_ = Stage::message;
    if (const Json* error = json_member(message, "error")) {
      require(*error == "peer_not_connected" && !hostPeer_, "Account peer disconnected");
    } else if (message.contains("hello")) {
      stage_ = Stage::hello;
      const auto verdict = gate_.answer(message, hostPeer_ != nullptr, !approvalExpired(now));
      if (verdict == HelloGate::Verdict::stopReading) return;
      if (verdict == HelloGate::Verdict::startPeer) start_host_peer();
    } else {
      require(hostPeer_ || gate_.peerStartPending(), "Peer not ready");
      for (const Signal& signal :
           line_.session().accept_signal_sequence(message, monotonic_now())) {
        deliver(signal);
      }
    }
  }
}

void HostSession::deliver(const Signal& signal) {
  if (gate_.consumes(signal)) return;
  if (!hostPeer_) {
    require(signal == Signal{"ping", nullptr},
            "Lock-screen registration permits no media or input");
    return;
  }
  hostPeer_->receive(signal);

  // Only a signed answer proves that the viewer holds the key that is to be trusted.
  const AccountServices& services = parts_.services;
  const bool answer_ready =
      admission_.rememberViewer && signal.kind == "answer" && is_expected_input_desktop() &&
      admission_.codeShareGeneration == services.mailbox.codeShareGeneration() &&
      !services.stop.stop_requested();
  if (answer_ready) {
    admission_.rememberViewer = false;
    if (!ignore_failure([this] { trustCodeViewer(); })) services.publish_state(kNotRememberedText);
  }
}

void HostSession::trustCodeViewer() {
  AccountStore& store = parts_.services.store;
  if (!store.trustsCodeViewer(admission_.viewerId)) store.rememberCodeViewer(admission_.viewerId);
  if (json_equals_one(line_.session().viewerHelloBody(), "windowsCodeRegistrationVersion")) {
    line_.sender()({"windows-code-registered", 1});
  }
}

std::function<void(const std::string&)> HostSession::reporter(const char* type) const {
  return [&mailbox = parts_.services.mailbox, generation = generation_,
          type](const std::string& text) {
    mailbox.post({{"type", type}, {"generation", generation}, {"text", text}});
  };
}

// The analyser loses track of the std::function members of the designated initialiser below and
// reports their storage as leaked.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
PeerSettings HostSession::peerSettings() {
  const SignedSession& session = line_.session();
  const ViewerHello hello = session.viewerHello();
  const bool ofAccount = !admission_.isCodeSession();
  PeerSettings settings{
      .hello = hello,
      .viewerKeyId = admission_.viewerId,
      .iceServers = default_ice_servers(),
      .waitsForDesktop = waits_for_desktop(session.viewerHelloBody(), !ofAccount),
      .microphoneEligible = ofAccount,
      .protectedPause = ofAccount && hello.protectedDesktopPauseInPlace,
      .followsLockedDesktop = ofAccount,
      .sendSignal = line_.sender(),
      .reportFailure = reporter("peerFailure"),
      .providePreferences = [holder = hostGrant_] { return holder->provide_host_preferences(); },
  };
  if (std::string challenge = session.buttonChallenge(); ofAccount && !challenge.empty()) {
    settings.signedButtons = {hello.publicKey, parts_.services.store.deviceId(), hello.sessionID,
                              std::move(challenge)};
  }
  return settings;
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

void HostSession::start_host_peer() {
  if (hostPeer_) return;
  PeerSettings settings = peerSettings();
  supportsScreenStop_ =
      settings.hello.sessionModesVersion == 1 && settings.hello.usesBrimTransport();
  try {
    require(parts_.makePeer != nullptr, "Peer unavailable");
    hostPeer_ = parts_.makePeer(std::move(settings));
    hostPeer_->start();
  } catch (const std::exception& error) {
    peerStartFailure_ = user_error_text(error.what());
    throw;
  }
  parts_.services.publish_state(kPreparingPeerText);
}

void HostSession::watchPeer(ServiceTime now) {
  hostPeer_->preferencesChanged();
  if (now >= diagnosticsDue_) {
    parts_.services.emit({{"type", "diagnostics"}, {"value", hostPeer_->diagnostics()}});
    diagnosticsDue_ = now + 1;
  }
  const HostPeer::Status current = status();
  if (std::exchange(lastStatus_, current) == current) return;
  const char* sharing = current.filesOnly ? kSharingFilesText : kSharingScreenText;
  parts_.services.publish_state(
      current.connected ? sharing : "연결이 잠시 끊겼어요. 복구를 기다리고 있어요.");
}

void HostSession::setPermissions(const ViewerPermissions& permissions) {
  hostGrant_->set(permissions);
  if (hostPeer_) hostPeer_->preferencesChanged();
}

void HostSession::stopScreen() { hostPeer_->stopScreen(reporter("hostScreenResult")); }

bool HostSession::pauseForDesktop() {
  if (admission_.isCodeSession() || !line_.socket() || !status().connected ||
      !console_session_interactive() || !hostPeer_->withholdScreen()) {
    return false;
  }
  blockedGraceDeadline_ = monotonic_now() + kBlockedDesktopGrace;
  return true;
}

bool HostSession::resumeAfterDesktop() {
  const std::optional<TimePoint> deadline = std::exchange(blockedGraceDeadline_, std::nullopt);
  return !deadline || (monotonic_now() < *deadline && console_session_interactive() &&
                       hostPeer_->resumeScreen());
}

bool HostSession::hasWaitedOut(ServiceTime now) const {
  if (blockedGraceDeadline_)
    return monotonic_now() >= *blockedGraceDeadline_ || !console_session_interactive();
  if (gate_.peerStartPending()) {
    return !parts_.presence.hostLive() || approvalExpired(now) || !gate_.viewerMayStillEnroll();
  }
  return gate_.isWaitingForDesktop() && (gate_.desktopWaitOver() || approvalExpired(now));
}

}  // namespace pelmar
