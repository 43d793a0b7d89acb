#include "video/send/video_send_queue.h"

#include <algorithm>
#include <array>

#include "protocol/video_packets.h"

namespace pelmar {
namespace {

constexpr std::uint64_t kMaxUnitBytes = 33'685'546;
constexpr std::uint64_t kMaxQueuedBytes = 34'078'720;
constexpr std::uint64_t kMaxS2QueuedBytes = 16 << 20;
constexpr std::uint64_t kMaxS2Units = 8;
constexpr std::uint64_t kMaxRealtimeUnits = 6;
constexpr std::uint64_t kMaxReliablePending = 2;
constexpr Milliseconds kMaxRealtimeAge{200};
constexpr Milliseconds kRealtimeBudget{35};

struct SettingRule {
  const char* name;
  std::uint32_t S2Settings::* member;
  std::uint32_t minimum;
  std::uint32_t maximum;
};

constexpr SettingRule kSettingRules[] = {
    {"maxQueuedFrames", &S2Settings::maxQueuedFrames, 3, 12},
    {"queueAgeMs", &S2Settings::queueAgeMs, 50, 1000},
    {"deltaQueueKiB", &S2Settings::deltaQueueKiB, 64, 4096},
    {"sendBufferKiB", &S2Settings::sendBufferKiB, 16, 256},
    {"chunkBytes", &S2Settings::chunkBytes, 1024, 16'348},
    {"recoveryIntervalMs", &S2Settings::recoveryIntervalMs, 50, 2000},
    {"pressureAgeMs", &S2Settings::pressureAgeMs, 10, 500},
    {"pressureDurationMs", &S2Settings::pressureDurationMs, 100, 5000},
    {"recoveryStableMs", &S2Settings::recoveryStableMs, 250, 10'000},
    {"rateDownPercent", &S2Settings::rateDownPercent, 1, 50},
    {"maxFrameKiB", &S2Settings::maxFrameKiB, 256, 32'897},
};

constexpr std::uint64_t from_kib(std::uint64_t kib) { return kib << 10; }

}  // namespace

Json setting_descriptor(std::uint32_t current, std::uint32_t defaultValue, std::uint32_t minimum,
                        std::uint32_t maximum) {
  return {{"supported", true},
          {"modifiable", true},
          {"current", current},
          {"minimum", minimum},
          {"defaultValue", defaultValue},
          {"defaultState", "configured"},
          {"maximum", maximum},
          {"step", 1},
          {"values", Json::array()}};
}

Json s2_settings_json(const S2Settings& settings) {
  Json fields;
  for (const SettingRule& rule : kSettingRules) {
    fields[rule.name] = setting_descriptor(settings.*rule.member, S2Settings{}.*rule.member,
                                           rule.minimum, rule.maximum);
  }
  return fields;
}

std::string_view drop_reason(Admission refusal, bool key) {
  static constexpr std::array kWords = {"",
                                        "waitingForKey",
                                        "frameSize",
                                        "queueFrameLimit",
                                        "deltaByteLimit",
                                        "queueAgeLimit",
                                        "queueByteLimit"};
  if (refusal == Admission::waitingForKey && key) return "keyWaitingForDrain";
  return kWords.at(static_cast<std::size_t>(refusal));
}

Admission VideoSendQueue::admit(bool key, std::uint64_t size, TimePoint now, bool forReliable,
                                Load* before) {
  const std::scoped_lock lock(mutex_);
  const Load load = loadLocked(now);
  if (before) *before = load;
  const Admission answer = judge(key, size, load);
  needsKey_ = answer != Admission::admitted;
  if (needsKey_) return answer;

  if (admissionTimes_.empty()) busySince_ = now;
  admissionTimes_.push_back(now);
  if (forReliable) ++reliablePending_;
  bytes_ += size;
  if (!key) deltaBytes_ += size;
  return answer;
}

Admission VideoSendQueue::judge(bool key, std::uint64_t size, const Load& load) const {
  if (size == 0 || size > kMaxUnitBytes || (s2Mode_ && size > kMaxS2UnitBytes) ||
      (!realtimeMode_ && size > from_kib(settings_.maxFrameKiB))) {
    return Admission::frameSize;
  }
  if (needsKey_ && (!key || load.units > 0)) return Admission::waitingForKey;

  const std::uint64_t maxUnits = s2Mode_         ? kMaxS2Units
                                 : realtimeMode_ ? kMaxRealtimeUnits
                                 : singleMode_   ? 1
                                                 : settings_.maxQueuedFrames;
  if (load.units >= maxUnits) return Admission::queueFrameLimit;

  if (!s2Mode_) {
    const bool overBudget = !key && deltaBytes_ + size > realtimeBudgetBytes_;
    if (overBudget && !(realtimeMode_ && load.units == 0)) return Admission::deltaByteLimit;
    const Milliseconds maxAge =
        realtimeMode_ ? kMaxRealtimeAge : Milliseconds(settings_.queueAgeMs);
    if (load.units > 2 && load.oldestAge > maxAge) return Admission::queueAgeLimit;
  }
  if (bytes_ + size > (s2Mode_ ? kMaxS2QueuedBytes : kMaxQueuedBytes)) {
    return Admission::queueByteLimit;
  }
  return Admission::admitted;
}

void VideoSendQueue::markHandedOver() {
  const std::scoped_lock lock(mutex_);
  if (reliablePending_ > 0) --reliablePending_;
}

bool VideoSendQueue::release(std::uint64_t units, std::uint64_t bytes, std::uint64_t deltaBytes) {
  const std::scoped_lock lock(mutex_);
  for (; units > 0 && !admissionTimes_.empty(); --units) admissionTimes_.pop_front();
  bytes_ -= std::min(bytes, bytes_);
  deltaBytes_ -= std::min(deltaBytes, deltaBytes_);
  return needsKey_ && admissionTimes_.empty();
}

void VideoSendQueue::clear() {
  const std::scoped_lock lock(mutex_);
  admissionTimes_.clear();
  bytes_ = deltaBytes_ = reliablePending_ = 0;
  busySince_ = {};
  needsKey_ = true;
}

bool VideoSendQueue::canAccept(std::uint64_t inFlight) const {
  const std::scoped_lock lock(mutex_);
  if (realtimeMode_ || s2Mode_ || singleMode_ || admissionTimes_.empty()) return true;
  return !needsKey_ && reliablePending_ + inFlight < kMaxReliablePending &&
         admissionTimes_.size() + inFlight < settings_.maxQueuedFrames;
}

VideoSendQueue::Load VideoSendQueue::load(TimePoint now) const {
  const std::scoped_lock lock(mutex_);
  return loadLocked(now);
}

VideoSendQueue::Load VideoSendQueue::loadLocked(TimePoint now) const {
  if (admissionTimes_.empty()) return {};
  return {admissionTimes_.size(), bytes_, std::max(now - admissionTimes_.front(), Microseconds{}),
          busySince_};
}

bool VideoSendQueue::recoveryDue() const {
  const std::scoped_lock lock(mutex_);
  return needsKey_ && admissionTimes_.empty();
}

void VideoSendQueue::requireKeyFrame() {
  const std::scoped_lock lock(mutex_);
  needsKey_ = true;
}

void VideoSendQueue::discountPause(Microseconds length) {
  const std::scoped_lock lock(mutex_);
  if (length <= Microseconds{}) return;
  busySince_ += length;
  for (TimePoint& time : admissionTimes_) time += length;
}

void VideoSendQueue::setRealtimeBudget(std::int64_t bitrate) {
  const std::scoped_lock lock(mutex_);
  realtimeMode_ = bitrate > 0;
  realtimeBudgetBytes_ = realtimeMode_
                             ? std::clamp<std::uint64_t>(bitrate * kRealtimeBudget.count() / 8000,
                                                         from_kib(256), kMaxRealtimeFrameBytes)
                             : from_kib(settings_.deltaQueueKiB);
}

std::uint64_t VideoSendQueue::realtimeBudget() const {
  const std::scoped_lock lock(mutex_);
  return realtimeBudgetBytes_;
}

void VideoSendQueue::setS2Mode(bool on) {
  const std::scoped_lock lock(mutex_);
  s2Mode_ = on;
}

bool VideoSendQueue::tryClaim() {
  const std::scoped_lock lock(mutex_);
  if (realtimeMode_ || s2Mode_ || singleMode_ || !admissionTimes_.empty()) return false;
  singleMode_ = true;
  return true;
}

bool VideoSendQueue::claimed() const {
  const std::scoped_lock lock(mutex_);
  return singleMode_;
}

void VideoSendQueue::setSingleMode(bool on) {
  const std::scoped_lock lock(mutex_);
  singleMode_ = on;
}

VideoSendQueue::SettingChange VideoSendQueue::setSetting(std::string_view name,
                                                         std::uint32_t value) {
  const auto* rule = std::ranges::find(kSettingRules, name, &SettingRule::name);
  if (rule == std::end(kSettingRules)) return SettingChange::unknown;
  const std::scoped_lock lock(mutex_);
  if (realtimeMode_ || s2Mode_ || value < rule->minimum || value > rule->maximum) {
    return SettingChange::refused;
  }
  settings_.*rule->member = value;
  if (rule->member == &S2Settings::deltaQueueKiB) realtimeBudgetBytes_ = from_kib(value);
  return SettingChange::stored;
}

S2Settings VideoSendQueue::video_state_snapshot() const {
  const std::scoped_lock lock(mutex_);
  return settings_;
}

}  // namespace pelmar
