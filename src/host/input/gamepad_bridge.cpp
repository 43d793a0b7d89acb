#include "host/input/gamepad_bridge.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "host/input/input_records.h"
#include "protocol/input_message.h"

namespace pelmar {
namespace {

constexpr Milliseconds kPumpInterval{16};
// A late tick must not throw the pointer far.
constexpr double kLongestStepSeconds = 0.05;
constexpr double kStickPixelsPerSecond = 900;
constexpr Milliseconds kSilenceLimit{500};
constexpr std::int64_t kMaxReportAgeMs = 250;

// The viewer shows these as they are.
const char* status_text(GamepadOutput output, bool worked) {
  if (output == GamepadOutput::native) {
    return worked
               ? "가상 패드에 입력 전달 중 · 게임 설정에서 인식을 확인하세요."
               : "Windows 가상 패드 구성 요소가 준비되지 않았습니다. 키보드·마우스 모드를 선택하거나 호스트 구성을 확인하세요.";
  }
  return worked ? "키보드·마우스 입력 전달 중"
                : "Windows가 입력을 거부했습니다. 일반 권한의 게임 화면에서 다시 시도하세요.";
}

}  // namespace

GamepadBridge::GamepadBridge(HostSystem& system, PadBus& bus, bool startPump)
    : system_(system), bus_(bus) {
  if (!startPump) return;
  pumpThread_ =
      std::jthread([this](const std::stop_token& stop) { run_gamepad_pump(stop, *this); });
}

void run_gamepad_pump(const std::stop_token& stop, GamepadBridge& bridge) {
  // The stop is looked at only before the wait, so a stop during it still lets one step run.
  while (!stop.stop_requested()) {
    const auto deadline = std::chrono::steady_clock::now() + kPumpInterval;
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
    ignore_failure([&] { bridge.pump(); });
  }
}

GamepadBridge::~GamepadBridge() {
  pumpThread_ = {};
  disable();
}

void GamepadBridge::arm(std::string sessionID, std::string epoch) {
  const std::scoped_lock lock(lock_);
  sessionID_ = std::move(sessionID);
  startEpoch(std::move(epoch));
  enabled_ = true;
  suspended_ = false;
}

bool GamepadBridge::renewEpoch(const std::string& sessionID, const std::string& epoch) {
  const std::scoped_lock lock(lock_);
  if (!enabled_ || sessionID != sessionID_ || epoch.empty() || epoch == epoch_) return false;
  startEpoch(epoch);
  return true;
}

void GamepadBridge::setMappingMode(bool held) {
  const std::scoped_lock lock(lock_);
  suspended_ = held;
  releaseMappedInput();
}

void GamepadBridge::disable() {
  const std::scoped_lock lock(lock_);
  enabled_ = false;
  releaseMappedInput();
  resetNative();
}

GamepadBridge::Outcome GamepadBridge::handle(const Json& payload, Lane lane) {
  const std::scoped_lock lock(lock_);
  if (lane == Lane::fast) return {GamepadResult::wrongLane};
  if (!isReceiving()) return {GamepadResult::notReceiving};
  if (!json_string_equals(payload, "sessionID", sessionID_) ||
      !json_string_equals(payload, "epoch", epoch_)) {
    return {GamepadResult::wrongSession};
  }
  const auto& kind = payload.at("kind").get_ref<const std::string&>();
  const bool releases = kind == "releaseAll";
  const auto createdAtMs = json_int64(payload, "createdAtMS");
  if (!(releases || kind == "gamepad") || !createdAtMs) return {};

  const std::int64_t nowMs = system_.unixMilliseconds();
  if (*createdAtMs < nowMs - (releases ? kMaxInputAgeMs : kMaxReportAgeMs) ||
      *createdAtMs > nowMs + kMaxInputLeadMs) {
    return {GamepadResult::untimely};
  }
  const auto sequence = json_unsigned(payload, "sequence");
  if (!sequence) return {};
  if (*sequence <= lastSequence_) return {GamepadResult::outOfOrder};

  if (releases) {
    lastSequence_ = *sequence;
    releaseMappedInput();
    if (json_bool(payload, "preserveGamepad") != true) forgetOutput();
    return {};
  }
  const auto report = read_gamepad_report(payload.at("gamepad"));
  if (!report) return {};
  lastSequence_ = *sequence;
  lastAcceptedAt_ = system_.now();
  return apply(*report);
}

void GamepadBridge::pump() {
  const std::scoped_lock lock(lock_);
  const TimePoint now = system_.now();
  const std::chrono::duration<double> elapsed = now - std::exchange(lastPumpAt_, now);
  if (now - lastAcceptedAt_ > kSilenceLimit || !isReceiving()) {
    releaseMappedInput();
    return;
  }
  if (output_ != GamepadOutput::keyboard || (stickX_ == 0 && stickY_ == 0)) return;

  const double pixels =
      kStickPixelsPerSecond * std::clamp(elapsed.count(), 0.0, kLongestStepSeconds);
  INPUT move =
      mouse_record(MOUSEEVENTF_MOVE, std::lround(stickX_ * pixels), std::lround(-stickY_ * pixels));
  if (system_.sendLocalInput({&move, 1}) == 1) return;
  releaseMappedInput();
  inputFailed_ = true;
}

bool GamepadBridge::isReceiving() const {
  return enabled_ && !suspended_ && system_.onOwnDesktop();
}

void GamepadBridge::startEpoch(std::string epoch) {
  releaseMappedInput();
  forgetOutput();
  epoch_ = std::move(epoch);
  lastSequence_ = 0;
  lastPumpAt_ = lastAcceptedAt_ = system_.now();
}

GamepadBridge::Outcome GamepadBridge::apply(const GamepadReport& report) {
  if (report.resetsNative && !pad_) {
    if (std::exchange(nativeGate_, {}).hasFailed()) reportedWorking_.reset();
    releaseMappedInput();
    return {GamepadResult::nothingToReset};
  }
  if (report.output != output_) {
    releaseMappedInput();
    forgetOutput();
    output_ = report.output;
  }

  const bool native = report.output == GamepadOutput::native;
  const bool worked = !inputFailed_ && (native ? sendNative(report) : sendMapped(report));
  if (!worked) {
    releaseMappedInput();
    if (report.resetsNative) resetNative();
  }
  const GamepadResult success =
      native ? GamepadResult::nativeWorked : GamepadResult::keyboardWorked;
  return {worked ? success : GamepadResult::outputFailed, statusIfChanged(report.output, worked)};
}

bool GamepadBridge::sendMapped(const GamepadReport& report) {
  std::erase_if(heldControls_, [&](const std::string& name) {
    return !report.controls.contains(name) && send_mapped_control(name, false);
  });
  for (const std::string& name : report.controls) {
    if (!heldControls_.contains(name) && send_mapped_control(name, true))
      heldControls_.insert(name);
  }
  stickX_ = report.rightX;
  stickY_ = report.rightY;
  return heldControls_ == report.controls;
}

bool GamepadBridge::send_mapped_control(const std::string& name, bool down) {
  INPUT record{};
  if (name == "mouseLeft") {
    record = mouse_record(down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
  } else if (name == "mouseRight") {
    record = mouse_record(down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP);
  } else {
    // Games read scan codes.
    record = key_record(0, static_cast<WORD>(system_.plainScanCode(gamepad_key_code(name))),
                        KEYEVENTF_SCANCODE | (down ? 0 : KEYEVENTF_KEYUP));
  }
  return system_.sendLocalInput({&record, 1}) == 1;
}

bool GamepadBridge::sendNative(const GamepadReport& report) {
  // Plugging can take a second, so it is tried again only while nothing is pressed.
  if (nativeGate_.hasFailed() &&
      !(report.neutral && nativeGate_.gated_deadline_passed(system_.now()))) {
    return false;
  }
  const bool wasPlugged = pad_ != nullptr;
  if (!wasPlugged) pad_ = bus_.plug();
  if (pad_ && pad_->update(report.pad)) {
    nativeGate_ = {};
    return true;
  }
  if (!wasPlugged) {
    pad_.reset();
    nativeGate_.retry_gate_failed(system_.now());
  }
  return false;
}

Json GamepadBridge::statusIfChanged(GamepadOutput output, bool worked) {
  if (std::exchange(reportedWorking_, worked) == worked) return nullptr;
  return {{"sessionID", sessionID_},
          {"epoch", epoch_},
          {"sequence", lastSequence_},
          {"output", output == GamepadOutput::native ? "native" : "keyboard"},
          {"available", worked},
          {"message", status_text(output, worked)}};
}

void GamepadBridge::releaseMappedInput() {
  std::erase_if(heldControls_,
                [&](const std::string& name) { return send_mapped_control(name, false); });
  stickX_ = stickY_ = 0;
  if (pad_) pad_->update({});
}

void GamepadBridge::resetNative() {
  pad_.reset();
  nativeGate_ = {};
}

void GamepadBridge::forgetOutput() {
  resetNative();
  output_.reset();
  reportedWorking_.reset();
  inputFailed_ = false;
}

}  // namespace pelmar
