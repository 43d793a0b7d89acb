#pragma once

#include <mutex>
#include <thread>

#include "host/host_system.h"
#include "host/input/gamepad_report.h"
#include "host/input/retry_gate.h"
#include "protocol/channel_message.h"

namespace pelmar {

// What became of a gamepad report. The numbers are traced; 10 to 12 are given before the report
// reaches the bridge.
enum class GamepadResult {
  wrongLane = 2,
  notReceiving = 3,
  wrongSession = 4,
  untimely = 5,
  outOfOrder = 6,
  notApplied = 7,
  unreachable = 10,
  notAllowed = 11,
  stale = 12,
  nativeWorked = 21,
  keyboardWorked = 22,
  nothingToReset = 23,
  outputFailed = 31,
};

// Turns the viewer's gamepad into a virtual controller, or into keys and mouse motion. Any thread
// may call; a thread of its own paces the mouse and lets go when reports stop.
class GamepadBridge {
 public:
  struct Outcome {
    GamepadResult result = GamepadResult::notApplied;
    // For a "gamepadStatus" message. Null unless the status has changed.
    Json status;
  };

  GamepadBridge(HostSystem& system, PadBus& bus, bool startPump);
  ~GamepadBridge();

  void arm(std::string sessionID, std::string epoch);
  // False unless the bridge is armed for this session with another epoch.
  bool renewEpoch(const std::string& sessionID, const std::string& epoch);
  void setMappingMode(bool held);
  void disable();

  // Acts on the kinds "gamepad" and "releaseAll".
  Outcome handle(const Json& payload, Lane lane);

  void pump();

 private:
  bool isReceiving() const;
  void startEpoch(std::string epoch);
  Outcome apply(const GamepadReport& report);
  bool sendMapped(const GamepadReport& report);
  bool send_mapped_control(const std::string& name, bool down);
  bool sendNative(const GamepadReport& report);
  Json statusIfChanged(GamepadOutput output, bool worked);
  void releaseMappedInput();
  void resetNative();
  void forgetOutput();

  HostSystem& system_;
  PadBus& bus_;
  std::mutex lock_;
  std::string sessionID_;
  std::string epoch_;
  std::optional<GamepadOutput> output_;
  // Whether the last status sent for this output said that it works.
  std::optional<bool> reportedWorking_;
  std::uint64_t lastSequence_ = 0;
  TimePoint lastAcceptedAt_;
  TimePoint lastPumpAt_;
  bool enabled_ = false;
  bool suspended_ = false;
  // Windows refused the stick's mouse motion. Holds until the output starts afresh.
  bool inputFailed_ = false;
  RetryGate nativeGate_;
  double stickX_ = 0;
  double stickY_ = 0;
  std::set<std::string> heldControls_;
  std::unique_ptr<VirtualPad> pad_;
  std::jthread pumpThread_;
};

// The body of the bridge's pump thread: a step of the mapping every 16 ms until the stop. A step
// scales the mouse by the time since the last, so the exact period does not matter.
void run_gamepad_pump(const std::stop_token& stop, GamepadBridge& bridge);

}  // namespace pelmar
