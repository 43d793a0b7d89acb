#include "host/session_input.h"

#include <limits>

#include "base/error.h"
#include "base/process.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Seconds kRepeatedResultInterval{2};

}  // namespace

SessionInput::SessionInput(const SessionView& session, PeerServices& services, ChannelSet& channels,
                           std::shared_ptr<TaskQueue> tasks,
                           const std::optional<SignedButtonContext>& signedButtons)
    : session_(session),
      pads_(*services.pads),
      screen_(*services.screen),
      channels_(channels),
      inputInjector_(*services.system),
      gamepadBridge_(*services.system, pads_, /*startPump=*/true),
      textFocus_(session, channels, inputInjector_, screen_, std::move(tasks),
                 services.textFocusProbe) {
  if (signedButtons) verifier_.emplace(*signedButtons);
}

std::optional<Json> SessionInput::payloadOf(const Json& message, Lane lane) {
  if (const Json* envelope = json_member(message, "windowsSignedButton")) {
    if (lane == Lane::fast || message.size() != 1 || !verifier_ || !session_.allowed.control ||
        session_.screen.paused || !session_.screen.streaming || !session_.system.onOwnDesktop()) {
      return std::nullopt;
    }
    return verifier_->openSignedEnvelope(*envelope, session_.screen.epoch,
                                         session_.system.unixMilliseconds());
  }
  const Json& payload = channel_payload(message, "input");
  if (verifier_ && is_signed_button(input_kind(payload))) return std::nullopt;
  return std::make_optional(payload);
}

void SessionInput::handleInput(const Json& payload, Lane lane,
                               const std::function<void()>& listen) {
  const InputKind kind = input_kind(payload);
  if (kind == InputKind::gamepad) ++gamepadMessages_;
  const auto refuse = [&](GamepadResult result, PressOutcome outcome) {
    record(kind, result);
    record(kind, outcome);
  };

  if (session_.life.interrupted() || session_.viewer.pauseRequested()) {
    return refuse(GamepadResult::unreachable, PressOutcome::viewerAway);
  }
  listen();
  if (!session_.allowed.control) return refuse(GamepadResult::notAllowed, PressOutcome::notAllowed);
  if (!session_.screen.enabled || !session_.screen.streaming) {
    return refuse(GamepadResult::notAllowed, PressOutcome::noScreen);
  }
  if (kind != InputKind::releaseAll &&
      payload.at("createdAtMS").get<double>() < static_cast<double>(inputConfiguredAt_)) {
    return refuse(GamepadResult::stale, PressOutcome::stale);
  }

  if (kind == InputKind::gamepad || kind == InputKind::releaseAll)
    offerToGamepad(payload, kind, lane);
  if (kind != InputKind::gamepad) inject(payload, kind, lane);
}

void SessionInput::offerToGamepad(const Json& payload, InputKind kind, Lane lane) {
  if (kind == InputKind::gamepad && (machine_mode() || screen_input_allowed(session_.system))) {
    return record(kind, GamepadResult::unreachable);
  }
  GamepadBridge::Outcome outcome = gamepadBridge_.handle(payload, lane);
  record(kind, outcome.result);
  if (!outcome.status.is_null()) channels_.sendControl("gamepadStatus", std::move(outcome.status));
}

void SessionInput::inject(const Json& payload, InputKind kind, Lane lane) {
  try {
    if (!inputInjector_.dispatchInput(payload, lane)) return record(kind, PressOutcome::dropped);
  } catch (const InputInjectionRejected&) {
    return record(kind, PressOutcome::rejected);
  }
  record(kind, PressOutcome::injected);
  if (is_press(kind) || kind == InputKind::keyDown || kind == InputKind::scroll ||
      kind == InputKind::textInput) {
    screen_.noteInteractiveInput();
  }
  textFocus_.queryTextFocus(payload, lane);
}

void SessionInput::bindToNewStream(const CapturedDisplay& display) {
  gamepadProbeGate_ = {};
  probeGamepadBus();
  gamepadBridge_.arm(session_.features.sessionID, session_.screen.epoch);
  aim(display);
  gamepadBridge_.setMappingMode(!session_.allowed.control || session_.screen.paused);
}

void SessionInput::bindToNewEpoch(const CapturedDisplay& display) {
  require(gamepadBridge_.renewEpoch(session_.features.sessionID, session_.screen.epoch),
          "Gamepad configuration epoch could not be renewed");
  aim(display);
  gamepadBridge_.setMappingMode(!session_.allowed.control);
}

void SessionInput::aim(const CapturedDisplay& display) {
  inputInjector_.setDisplay(session_.features.sessionID, session_.screen.epoch, display,
                            {.keyboard = session_.features.keyboard, .extendedInteraction = true});
  inputInjector_.setMode(session_.allowed.control);
  inputConfiguredAt_ = session_.system.unixMilliseconds();
}

void SessionInput::applyControlPermission() {
  textFocus_.cancelTextFocus();
  inputInjector_.setMode(session_.allowed.control);
  gamepadBridge_.setMappingMode(!session_.allowed.control || session_.screen.paused);
  inputConfiguredAt_ = session_.system.unixMilliseconds();
}

void SessionInput::setPaused(bool paused) {
  if (paused) {
    textFocus_.cancelTextFocus();
    inputInjector_.releaseForPause();
  }
  gamepadBridge_.setMappingMode(paused || !session_.allowed.control);
}

void SessionInput::suspend() {
  inputInjector_.reset();
  gamepadBridge_.setMappingMode(true);
}

void SessionInput::stop() {
  textFocus_.cancelTextFocus();
  inputInjector_.reset();
  gamepadBridge_.disable();
}

bool SessionInput::reprobeGamepadBus() {
  if (nativeGamepad_ || !gamepadProbeGate_.hasFailed() ||
      !gamepadProbeGate_.gated_deadline_passed(session_.system.now())) {
    return false;
  }
  probeGamepadBus();
  return nativeGamepad_;
}

void SessionInput::probeGamepadBus() {
  nativeGamepad_ = pads_.available();
  if (!nativeGamepad_) gamepadProbeGate_.retry_gate_failed(session_.system.now());
}

void SessionInput::record(InputKind kind, GamepadResult result) {
  if (kind != InputKind::gamepad) return;
  const TimePoint now = session_.system.now();
  if (result == tracedResult_ && now - tracedAt_ < kRepeatedResultInterval) return;
  tracedResult_ = result;
  tracedAt_ = now;
  trace_event(
      ConnectionEvent::gamepadIngress,
      static_cast<int>(std::min<std::uint64_t>(gamepadMessages_, std::numeric_limits<int>::max())));
  trace_event(ConnectionEvent::gamepadDecision, static_cast<int>(result));
}

void SessionInput::record(InputKind kind, PressOutcome outcome) {
  if (is_press(kind)) record_viewer_activity(static_cast<int>(outcome));
}

}  // namespace pelmar
