#pragma once

#include "host/input/gamepad_bridge.h"
#include "host/peer_services.h"
#include "host/text_focus_reporter.h"
#include "protocol/signed_button.h"

namespace pelmar {

// Everything that the viewer can press, and the gates in front of it. Peer thread only, but for
// `idleRelease` and `disableGamepad`.
class SessionInput {
 public:
  SessionInput(const SessionView& session, PeerServices& services, ChannelSet& channels,
               std::shared_ptr<TaskQueue> tasks,
               const std::optional<SignedButtonContext>& signedButtons);

  // The payload of an "input" or "windowsSignedButton" message, unless it is to be dropped.
  std::optional<Json> payloadOf(const Json& message, Lane lane);
  // `listen` gets the payload of a present viewer, whether or not that may control the PC.
  void handleInput(const Json& payload, Lane lane, const std::function<void()>& listen);

  // For a stream that starts, and for one that was reconfigured under a new epoch.
  void bindToNewStream(const CapturedDisplay& display);
  void bindToNewEpoch(const CapturedDisplay& display);
  void applyControlPermission();
  void setPaused(bool paused);
  // While the display or the encoder is being changed.
  void suspend();
  // Lets go of everything and takes no more until it is bound again.
  void stop();

  void idleRelease() { inputInjector_.idleRelease(); }
  void disableGamepad() { gamepadBridge_.disable(); }

  // The bus may still be starting when the stream does. True when this call found it.
  bool reprobeGamepadBus();
  bool nativeGamepad() const { return nativeGamepad_; }

  // In Unix milliseconds. Input made before this was aimed at something else.
  std::int64_t inputConfiguredAt() const { return inputConfiguredAt_; }
  InputInjector& injector() { return inputInjector_; }
  TextFocusReporter& textFocus() { return textFocus_; }

 private:
  // The numbers go into the connection history.
  enum class PressOutcome {
    viewerAway = 0,
    notAllowed = 1,
    noScreen = 2,
    stale = 3,
    dropped = 4,
    injected = 5,
    rejected = 6,
  };

  void aim(const CapturedDisplay& display);
  void probeGamepadBus();
  void offerToGamepad(const Json& payload, InputKind kind, Lane lane);
  void inject(const Json& payload, InputKind kind, Lane lane);
  void record(InputKind kind, GamepadResult result);
  static void record(InputKind kind, PressOutcome outcome);

  SessionView session_;
  PadBus& pads_;
  ScreenSource& screen_;
  ChannelSet& channels_;
  InputInjector inputInjector_;
  GamepadBridge gamepadBridge_;
  TextFocusReporter textFocus_;
  std::optional<ViewerButtonVerifier> verifier_;

  std::int64_t inputConfiguredAt_ = 0;
  bool nativeGamepad_ = false;
  RetryGate gamepadProbeGate_;
  std::uint64_t gamepadMessages_ = 0;
  std::optional<GamepadResult> tracedResult_;
  TimePoint tracedAt_;
};

}  // namespace pelmar
