#include "viewer/session/viewer_session.h"

#include "base/error.h"
#include "base/session_id.h"
#include "base/trace.h"
#include "decode/viewer_video_worker.h"
#include "i18n/localize.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

// A session has one connection, and so one epoch of its video.
constexpr std::uint64_t kEpoch = 1;
constexpr std::size_t kMaxQueuedSignals = 128;
constexpr std::size_t kMaxSignalBytes = 270'000;
constexpr Seconds kLongestConnecting{30};
constexpr Seconds kEndGrace{2};

constexpr Microseconds kLongestCodeApproval{180'000'000};
constexpr std::size_t kMaxQueuedDocuments = 16;
constexpr std::size_t kMaxQueuedDocumentBytes = 4'194'304;
constexpr std::size_t kMaxDocumentBytes = 600'000;
constexpr std::string_view kDocumentPrefix = "PSM1:";
// A Mac's first picture shown, by the codec that carried it.
constexpr int kMacFirstH264 = 264;
constexpr int kMacFirstHevc = 265;

const std::string& session_id_of(const ViewerAuthentication* authentication, bool hasSink,
                                 bool hasMacRoute) {
  require(authentication && hasSink, "Missing authenticated viewer session owner");
  // A Mac is reached through a video route of its own, and only a Mac.
  require(authentication->isMac() == hasMacRoute, "Viewer platform owner mismatch");
  return authentication->sessionId();
}

// Once the session is gone, the function does nothing and returns an empty result.
template <typename Action>
auto while_alive(std::weak_ptr<ViewerSession> weak, Action action) {
  return [weak = std::move(weak), action](const auto&... arguments) {
    using Result = std::invoke_result_t<Action, ViewerSession&, decltype(arguments)...>;
    const std::shared_ptr<ViewerSession> session = weak.lock();
    return session ? std::invoke(action, *session, arguments...) : Result();
  };
}

}  // namespace

ViewerSession::ViewerSession(std::shared_ptr<ViewerAuthentication> authentication,
                             std::function<void(const Json&)> sendSignal, Json iceServers,
                             std::shared_ptr<ViewerMacVideo> mac, Microseconds codeApproval)
    : authentication_(std::move(authentication)),
      mac_(std::move(mac)),
      sendSignal_(std::move(sendSignal)),
      iceServers_(std::move(iceServers)),
      approval_(monotonic_now(), Microseconds{}),
      host_(session_id_of(authentication_.get(), sendSignal_ != nullptr, mac_ != nullptr)),
      macLock_(mac_ && authentication_->offers("supportsLockedSession"),
               authentication_->sessionId()) {
  if (codeApproval != Microseconds{}) {
    require(mac_ != nullptr, "Code approval requires direct Mac route");
    require(codeApproval > Microseconds{} && codeApproval <= kLongestCodeApproval,
            "Invalid code approval lifetime");
    approval_ = CodeApproval(approval_.connectingSince(), codeApproval);
  }
  if (mac_) {
    macQuality_ = mac_->quality();
    authentication_->sendInitialOffer("initialBrim", "brim-start", mac_->qualitySettings());
  }
  record_connection_event(HistoryKind::viewerSessionStarted,
                          {session_key(authentication_->sessionId())});
}

ViewerSessionStatus ViewerSession::status() {
  const std::scoped_lock lock(mutex_);
  return {state_, host_.recovery().filesOnly(), failureReason_, endedByHost_};
}

void ViewerSession::moveTo(State state, std::string failureReason) {
  state_ = state;
  failureReason_ = std::move(failureReason);
  if (isEnding()) host_.requests().clear();
  if (isOver()) {
    signals_.clear();
    documents_.clear();
    documentBytes_ = 0;
  }
  // Off unless live: a pending clipboard operation ends with its text, a transfer is cancelled.
  refreshTransferPermissions();
  refreshAudio();
}

void ViewerSession::fail(const std::string& reason) {
  const std::scoped_lock lock(mutex_);
  if (!isEnding()) moveTo(State::failed, reason);
}

void ViewerSession::queue_viewer_signal(const Json& message) {
  const std::scoped_lock lock(mutex_);
  if (isOver() || closed_) return;
  // A Mac's signals come in its room's documents, never from a socket.
  require(!mac_ && dump_json(message).size() <= kMaxSignalBytes, "Invalid viewer socket input");
  if (signals_.size() == kMaxQueuedSignals) {
    return moveTo(State::failed, "Viewer signaling queue exceeded");
  }
  signals_.push_back(message);
}

void ViewerSession::queue_viewer_document(std::string document, std::int64_t receivedAt) {
  const std::scoped_lock lock(mutex_);
  if (isOver() || closed_) return;
  require(mac_ && document.size() >= kDocumentPrefix.size() &&
              document.size() <= kMaxDocumentBytes && document.starts_with(kDocumentPrefix) &&
              receivedAt >= 0 && documents_.size() < kMaxQueuedDocuments &&
              documentBytes_ + document.size() <= kMaxQueuedDocumentBytes,
          "Invalid viewer document queue");
  documentBytes_ += document.size();
  documents_.push_back({std::move(document), receivedAt});
}

void ViewerSession::noteOtherDeviceRequest() {
  const std::scoped_lock lock(mutex_);
  if (mac_ && !isOver()) otherDeviceRequested_ = true;
}

bool ViewerSession::hostAnswered() const { return authentication_->hostSignalsReady(); }

bool ViewerSession::unlockMac(const std::string& challenge, const std::string& password) {
  if (closed_ || !client_ || challenge.empty() || password.empty() || password.size() > 256 ||
      password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return false;
  }
  return client_->submitMacUnlock(password,
                                  [this, challenge] { return unlockStillWanted(challenge); });
}

bool ViewerSession::unlockStillWanted(const std::string& challenge) {
  const std::scoped_lock lock(mutex_);
  return state_ == State::live && !closed_ && macLock_.unlockStillWanted(challenge);
}

void ViewerSession::attach(HWND surface) {
  require(!client_ && !video_ && !closed_, "Viewer workspace already attached");
  require(!weak_from_this().expired(), "Viewer session requires shared ownership");
  try {
    RECT area;
    require(IsWindow(surface) && GetClientRect(surface, &area), "Viewer workspace unavailable");
    const std::scoped_lock lock(mutex_);
    // Its callbacks point straight at the session, as close() ends its thread.
    clipboardService_ = std::make_unique<ClipboardService>(
        std::bind_front(&ViewerSession::clipboardWanted, this),
        std::bind_front(&ViewerSession::takeClipboardResult, this));
    video_ = std::make_unique<ViewerVideoWorker>(ViewerVideoWorker::Options{
        .epoch = kEpoch,
        .window = surface,
        .size = {static_cast<std::uint32_t>(area.right), static_cast<std::uint32_t>(area.bottom)},
        .requestKeyFrame = [this] { requestKeyFrame(); },
        .failed = [this](const std::string& text) { fail(text); }});
    client_ = ViewerRTC::create(*authentication_, clientCallbacks(), iceServers_, mac_);
    client_->setAudioPlayout(false);
    if (!isOver()) state_ = State::connecting;
  } catch (const std::exception& error) {
    fail(error.what());
    close();
    throw;
  }
}

ViewerRTC::Callbacks ViewerSession::clientCallbacks() {
  return {
      .owner = sendSignal_,
      .control = std::bind_front(&ViewerSession::receiveControl, this),
      .channelBytes =
          [this](std::string_view label, ByteSpan bytes) {
            if (label == kReliableVideoLabel) {
              video_->feed(kEpoch, bytes);
            } else if (label == fileLabel()) {
              fileClipboard_.receive(bytes);
            }
          },
      .videoDescription = std::bind_front(&ViewerSession::takeVideoDescription, this),
      .connectionState = std::bind_front(&ViewerSession::takeConnectionState, this),
      .failed = std::bind_front(&ViewerSession::fail, this),
      .requestLate =
          [this](const std::string& requestId) {
            const std::scoped_lock lock(mutex_);
            host_.requests().markLate(requestId);
          },
      .requestsSettled =
          [this] {
            const std::scoped_lock lock(mutex_);
            host_.requests().clear();
          },
      .macPacket = [this](ReceiverPacket packet) { video_->submit(kEpoch, std::move(packet)); }};
}

void ViewerSession::takeVideoDescription(const Json& stream) {
  const std::uint64_t restart = video_->restart(kEpoch);
  video_->setCodec(stream);
  const std::scoped_lock lock(mutex_);
  if (!isOver()) host_.takeStream(stream, restart);
}

void ViewerSession::takeConnectionState(ViewerRTC::State state) {
  const std::scoped_lock lock(mutex_);
  if (isEnding()) return;
  if (!approval_.admit(state, monotonic_now())) {
    return moveTo(State::failed, "Code approval expired");
  }
  switch (state) {
    case ViewerRTC::State::connecting:
      return;
    case ViewerRTC::State::connected:
      return moveTo(State::live);
    case ViewerRTC::State::disconnected:
      host_.forgetPointer();
      video_->resetStatistics(kEpoch);
      return moveTo(State::interrupted);
    case ViewerRTC::State::closed:
      return moveTo(State::failed, "Remote media connection closed");
  }
}

void ViewerSession::receiveControl(std::string_view label, const Json& message) {
  const std::scoped_lock lock(mutex_);
  if (isOver()) return;
  const std::string& kind = message.begin().key();
  if (kind == "hostPointer") {
    if (state_ == State::live) host_.takePointer(label, mac_ != nullptr, message);
    return;
  }
  // A Mac answers a clipboard read on its control channel.
  if (label == kClipboardLabel || (mac_ && label == kControlLabel && kind == "clipboardText")) {
    return clipboard_.receive(message, monotonic_microseconds());
  }
  if (label != kControlLabel) return;

  const auto payload = [&]() -> const Json& { return channel_payload(message, kind); };
  const std::string& sessionId = authentication_->sessionId();
  if (macLock_.supported() && (kind == "sessionStatus" || kind == "lockState")) {
    const MacLockState::Change change = macLock_.receiveMacLock(kind, payload());
    if (change.locked) {
      host_.forgetScreen();
      if (change.newlyLocked) video_->resetStatistics(kEpoch);
    }
    if (kind == "sessionStatus") {
      refreshTransferPermissions();
      return refreshAudio();
    }
  }
  if (mac_ && kind == "inputSourceStatus") {
    const Json* status = json_member(message.front(), "_0");
    if (status) {
      inputSource_.receiveInputSourceStatus(*status, host_.description(), monotonic_now());
    }
    return;
  }
  if (mac_ && kind == "displayFitResult") {
    // One that cannot be read changes nothing.
    const Json* result = json_member(message.front(), "_0");
    if (result) macFit_.receive(*result, macNotice_);
    return;
  }
  if (mac_ && (kind == "changingDisplay" || (kind == "lockState" && payload() == true))) {
    host_.forgetScreen();
    video_->resetStatistics(kEpoch);
  }
  if (kind == "ready") {
    macLock_.receiveReady(payload());
    host_.takeReady(payload());
  } else if (kind == "windowsPermissions") {
    host_.takePermissions(payload());
  } else if (kind == "fileStatus") {
    const bool agreed = authentication_->capabilityAgreed("windowsSessionModesVersion");
    if (host_.takeFileStatus(payload(), agreed)) {
      macFit_.clear();
      video_->resetStatistics(kEpoch);
    }
  } else if (kind == "screenSharingChanged") {
    if (json_string_equals(payload(), "sessionID", sessionId)) {
      host_.recovery().takeAnswer(payload(), monotonic_now());
    }
  } else if (kind == "windowsDisplayConfiguration") {
    host_.takeDisplayConfiguration(payload());
  } else if (kind == "windowsConfigurationResult") {
    host_.takeConfigurationResult(payload());
  } else if (kind == "sessionEnded" && normalized_id(message.front(), "_0") == sessionId) {
    endedByHost_ = true;
    moveTo(State::ended);
  }
  refreshTransferPermissions();
  refreshAudio();
}

void ViewerSession::requestKeyFrame() {
  std::unique_lock lock(mutex_);
  const std::string streamId =
      state_ == State::live && host_.showsScreen() ? host_.streamId() : std::string();
  lock.unlock();
  // The client is only ever asked outside the mutex.
  if (!streamId.empty()) client_->requestKeyframe(streamId);
}

void ViewerSession::refreshAudio() {
  const bool wanted = !closed_ && audioWanted_ && state_ == State::live && host_.allows("audio");
  if (std::exchange(audioPlaying_, wanted) != wanted && client_) client_->setAudioPlayout(wanted);
}

void ViewerSession::checkDeadlines(TimePoint now) {
  if (state_ == State::ending && now >= endDeadline_) moveTo(State::ended);
  if (mac_) macFit_.checkDeadline(now, macNotice_);
  // An ended session stays ended, whatever the approval's time.
  if (!isEnding() && approval_.expired(now)) {
    return moveTo(State::failed, "Code approval expired");
  }
  if (state_ <= State::connecting && !approval_.pending() &&
      now - approval_.connectingSince() >= kLongestConnecting) {
    if (mac_) trace_event(ConnectionEvent::macViewerTimeout, 0);
    moveTo(State::failed, authentication_->hostDesktopBlocked() ? "Remote Windows desktop locked"
                                                                : "Viewer connection timed out");
  }
}

void ViewerSession::tick(TimePoint now) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  checkDeadlines(now);
  if (!isOver()) {
    refreshTransferPermissions();
    importClipboard(now);
  }
  if (isOver() || !client_) return;
  std::vector<Json> signals = std::exchange(signals_, {});
  std::vector<QueuedDocument> documents = std::exchange(documents_, {});
  documentBytes_ = 0;
  lock.unlock();

  if (!mac_) recoverScreen(now);
  for (Json& signal : signals) client_->receiveSignal(std::move(signal));
  for (QueuedDocument& document : documents) {
    client_->receiveHostDocument(std::move(document.text), document.receivedAt);
  }
  client_->tick();
}

void ViewerSession::recoverScreen(TimePoint now) {
  const std::string& sessionId = authentication_->sessionId();
  std::unique_lock lock(mutex_);
  if (state_ != State::live) return;
  const bool heartbeat = host_.recovery().takeHeartbeat(now);
  const std::optional<Json> request = host_.recovery().takeRequest(sessionId, now);
  lock.unlock();

  if (heartbeat) client_->send(kControlLabel, channel_message("fileHeartbeat", sessionId));
  if (request && !client_->send(kControlLabel, channel_message("screenSharing", *request))) {
    lock.lock();
    host_.recovery().notSent(*request, now);
  }
}

void ViewerSession::endSession() {
  std::unique_lock lock(mutex_);
  if (isEnding()) return;
  const bool tellHost = state_ == State::live || state_ == State::interrupted;
  endDeadline_ = monotonic_now() + kEndGrace;
  moveTo(tellHost ? State::ending : State::ended);
  lock.unlock();
  if (tellHost) {
    client_->send(kControlLabel, channel_message("endSession", authentication_->sessionId()));
  }
}

void ViewerSession::close() {
  if (closed_.exchange(true)) return;
  {
    // First, so that the decoder asks nothing more of the client.
    const std::scoped_lock lock(mutex_);
    if (!isOver()) moveTo(State::ended);
  }
  // Both permissions are off by now; what remains of their work stops here.
  fileClipboard_.stop();
  std::unique_ptr<ClipboardService> clipboard;
  {
    const std::scoped_lock lock(mutex_);
    clipboard = std::move(clipboardService_);
  }
  // Outside the mutex: its thread may be waiting for it in clipboardWanted.
  clipboard.reset();
  if (client_) client_->close();
  if (video_) video_->stop();
  authentication_->close();
}

bool ViewerSession::send(std::string_view label, const Json& message) {
  if (closed_ || !client_) return false;
  // Zero for a message that is no input source request.
  std::optional<std::uint64_t> inputSourceSequence = 0;
  {
    const std::scoped_lock lock(mutex_);
    // Before any bookkeeping, so that a refused request leaves the one in flight alone.
    if (state_ != State::live) return false;
    if (otherDeviceRequested_ && message.contains("qualitySettings")) return false;
    if (!macLock_.passes(label, message)) return false;
    if (mac_ && label == kControlLabel) {
      inputSourceSequence =
          inputSource_.noteInputSourceRequest(message, host_.description(), monotonic_now());
      if (!inputSourceSequence) return false;
    }
  }
  const bool sent = client_->send(label, message);
  if (!sent && *inputSourceSequence != 0) {
    const std::scoped_lock lock(mutex_);
    inputSource_.notSent(*inputSourceSequence);
  }
  return sent;
}

bool ViewerSession::sendRequest(std::string_view kind, const std::optional<Json>& request) {
  if (!request) return false;
  if (send(kControlLabel, channel_message(kind, *request))) return true;
  const std::scoped_lock lock(mutex_);
  host_.requests().notSent(*request);
  return false;
}

bool ViewerSession::requestMacSettings(const Json& request) {
  std::unique_lock lock(mutex_);
  const Json& description = host_.description();
  const auto integer = [&](const char* key) {
    const Json* value = json_member(request, key);
    return value && value->is_number_integer();
  };
  if (state_ != State::live || description.is_null() || macFit_.awaited() || !request.is_object() ||
      request.size() != 4 || !integer("displayID") || !integer("longEdge") || !integer("fps") ||
      !integer("bitrate")) {
    return false;
  }
  const std::int64_t displayId = request.at("displayID").get<std::int64_t>();
  const Json& displays = description.at("displays");
  const bool listed = displayId >= 0 && displayId <= UINT32_MAX &&
                      std::ranges::any_of(displays, [&](const Json& display) {
                        return display.value("id", Json()) == displayId;
                      });
  if (!listed || !json_equals_any(request.at("longEdge"), kMacLongEdges) ||
      !json_equals_any(request.at("fps"), kMacFrameRates) ||
      !json_equals_any(request.at("bitrate"), kMacBitrates)) {
    return false;
  }
  const MacQuality wanted{.longEdge = request.at("longEdge").get<int>(),
                          .fps = request.at("fps").get<int>(),
                          .bitrate = request.at("bitrate").get<int>()};
  const bool qualityChanged = wanted != macQuality_;
  const bool sameDisplay = description.at("geometry").value("displayID", Json()) == displayId;
  if (otherDeviceRequested_ && (qualityChanged || !sameDisplay)) return false;
  Json settings = mac_->qualitySettings();
  settings.update(
      {{"longEdge", wanted.longEdge}, {"fps", wanted.fps}, {"bitrate", wanted.bitrate}});
  lock.unlock();

  const bool qualityDone =
      !qualityChanged || send(kControlLabel, channel_message("qualitySettings", settings));
  const bool displayDone =
      sameDisplay ||
      (qualityDone && send(kControlLabel, channel_message("selectDisplay", displayId)));
  const bool saved = !(qualityChanged && qualityDone) || !saver_ || saver_(wanted);

  lock.lock();
  if (qualityDone && qualityChanged) macQuality_ = wanted;
  if (!qualityDone || !displayDone) {
    macNotice_ =
        localize(L"설정 요청을 모두 보내지 못했어요. 현재 화면을 확인한 뒤 다시 시도해 주세요.");
    return false;
  }
  macNotice_ = !saved ? localize(L"화질은 변경했지만 다음 연결을 위한 설정은 저장하지 못했어요.")
               : qualityChanged || !sameDisplay ? localize(L"Mac에 설정 변경을 요청했어요.")
                                                : localize(L"현재 선택한 설정이에요.");
  return true;
}

bool ViewerSession::requestScreenSettings(const Json& request) {
  if (mac_) return requestMacSettings(request);
  std::unique_lock lock(mutex_);
  if (state_ != State::live || host_.description().is_null()) return false;
  const auto payload = host_.requests().beginSettings(request, host_.description());
  lock.unlock();
  return sendRequest("windowsConfigure", payload);
}

bool ViewerSession::requestMacDisplayFit(int width, int height, const DisplayFitPreference& fit) {
  std::unique_lock lock(mutex_);
  if (state_ != State::live || !host_.allows("control")) return false;
  const std::optional<Json> request =
      macFit_.begin(width, height, fit, host_.description(), monotonic_now(), macNotice_);
  lock.unlock();
  if (!request) return false;
  if (send(kControlLabel, channel_message("displayFit", *request))) return true;
  lock.lock();
  macFit_.notSent(macNotice_);
  return false;
}

bool ViewerSession::requestDisplayFit(int width, int height, const DisplayFitPreference& fit) {
  if (mac_) return requestMacDisplayFit(width, height, fit);
  std::unique_lock lock(mutex_);
  if (state_ != State::live || !host_.allows("control")) return false;
  const auto payload = host_.requests().beginDisplayFit(width, height, fit, host_.description());
  lock.unlock();
  return sendRequest("displayFit", payload);
}

ViewerWindowCallbacks ViewerSession::windowCallbacks() {
  const auto bound = [this](auto action) { return while_alive(weak_from_this(), action); };
  return {.snapshot = bound(&ViewerSession::snapshot),
          .send = bound(&ViewerSession::send),
          .viewport = bound([](ViewerSession& self, PixelSize size, const ViewerZoom& zoom) {
            if (self.video_) self.video_->setViewport(size, zoom);
          }),
          .redraw = bound([](ViewerSession& self, bool staleCheck) {
            if (self.video_) self.video_->invalidate(staleCheck);
          }),
          .configureScreen = bound(&ViewerSession::requestScreenSettings),
          .fitDisplay = bound(&ViewerSession::requestDisplayFit),
          .playSound = bound([](ViewerSession& self, bool play) {
            const std::scoped_lock lock(self.mutex_);
            self.audioWanted_ = play;
            self.refreshAudio();
          }),
          .endSession = bound(&ViewerSession::endSession),
          .unlockMac = bound(&ViewerSession::unlockMac),
          .transferClipboard = bound(&ViewerSession::transferClipboard),
          .inputProfileKey = authentication_->hostKeyId(),
          .fileClipboard = bound(&ViewerSession::performFileClipboard)};
}

ViewerSnapshot ViewerSession::snapshot() {
  ViewerSnapshot shot{.hostName = authentication_->hostName()};
  if (video_) shot.statistics = video_->statistics();
  std::unique_lock lock(mutex_);
  const TimePoint now = monotonic_now();
  const ScreenRequests& requests = host_.requests();
  // A locked Mac has no screen to show, whatever its last description says of it.
  if (!macLock_.locked()) shot.capabilities = host_.matchedScreen();
  shot.videoRestart = shot.capabilities.is_null() ? 0 : host_.videoRestart();
  if (!shot.capabilities.is_null()) shot.capabilitiesReceivedMs = host_.descriptionReceivedMs();
  shot.cursorMessage = host_.pointer();
  shot.video = requests.videoSettings();
  shot.fit = requests.appliedFit();
  shot.audioPlaying = audioPlaying_;
  shot.live = state_ == State::live;
  shot.videoReady = shot.live && !shot.capabilities.is_null() && shot.statistics.presented;
  shot.ending = isEnding();
  shot.requestPending = requests.isPending();
  shot.notice = statusLine(now);
  shot.fitNotice = requests.notice();
  shot.clipboardAllowed = clipboard_.allowed();
  shot.clipboardBusy = clipboard_.state() != ViewerClipboardRequest::State::idle;
  shot.clipboardNotice = clipboard_.status();
  shot.fileClipboardStatus = fileClipboard_.status();
  if (mac_) {
    shot.inputSourceNotice = inputSource_.line(now);
    shot.video = {
        .longEdge = macQuality_.longEdge, .fps = macQuality_.fps, .bitrate = macQuality_.bitrate};
    if (!macNotice_.empty()) shot.fitNotice = macNotice_;
    shot.fit = macFit_.applied();
    shot.requestPending = macFit_.awaited();
  }
  if (macLock_.supported() && shot.live && !shot.ending) {
    shot.earlyEpoch = macLock_.lockEpoch();
    shot.unlockToken = macLock_.unlockToken();
  }
  const bool firstFrame = shot.videoReady && !std::exchange(firstFrameSeen_, true);
  const bool h264 = host_.streamsH264();
  lock.unlock();
  if (firstFrame) {
    if (mac_) trace_event(ConnectionEvent::macViewerConfig, h264 ? kMacFirstH264 : kMacFirstHevc);
    record_connection_event(HistoryKind::viewerVideoKnown, {});
  }
  return shot;
}

std::wstring ViewerSession::statusLine(TimePoint now) const {
  if (state_ == State::failed) {
    return localize(L"이 컴퓨터에 연결하지 못했어요. 창을 닫고 기기 목록에서 다시 연결해 주세요.");
  }
  if (state_ == State::interrupted)
    return localize(L"연결이 잠시 끊겼어요. 복구를 기다리고 있어요.");
  if (state_ == State::ended) return localize(L"연결을 마쳤어요.");
  if (macLock_.locked()) return macLock_.statusLine();
  if (authentication_->hostDesktopBlocked()) {
    return localize(L"화면 · Windows 잠금 또는 보안 화면\n일반 바탕 화면으로 돌아와 주세요.");
  }
  if (approval_.pending()) {
    return localize(L"Mac에서 연결 요청을 허용해 주세요. 기다리는 동안 이 창을 닫으면 취소돼요.");
  }
  if (inputSource_.failureShown(now)) {
    return localize(L"한영 전환을 못했어요. Mac의 한국어와 영어 입력 소스를 확인해 주세요.");
  }
  // Quality changes wait for a new connection.
  if (otherDeviceRequested_) {
    return localize(
        L"다른 기기가 연결을 요청했어요. 현재 화면과 조작은 유지되며 화질 변경은 다시 연결한 뒤 "
        L"사용할 수 있어요.");
  }
  return {};
}

}  // namespace pelmar
