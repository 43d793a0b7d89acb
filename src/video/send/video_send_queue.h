#pragma once

#include <deque>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

// The sender's settings. The viewer may change them one at a time.
struct S2Settings {
  std::uint32_t maxQueuedFrames = 6;
  std::uint32_t queueAgeMs = 200;
  std::uint32_t deltaQueueKiB = 256;
  std::uint32_t sendBufferKiB = 64;
  std::uint32_t chunkBytes = 16'348;
  std::uint32_t recoveryIntervalMs = 250;
  std::uint32_t pressureAgeMs = 50;
  std::uint32_t pressureDurationMs = 750;
  std::uint32_t recoveryStableMs = 1500;
  std::uint32_t rateDownPercent = 15;
  std::uint32_t maxFrameKiB = 32'897;
};

Json setting_descriptor(std::uint32_t current, std::uint32_t defaultValue, std::uint32_t minimum,
                        std::uint32_t maximum);
// A descriptor under each setting's name.
Json s2_settings_json(const S2Settings& settings);

enum class Admission {
  admitted = 0,
  waitingForKey = 1,
  frameSize = 2,
  queueFrameLimit = 3,
  deltaByteLimit = 4,
  queueAgeLimit = 5,
  queueByteLimit = 6,
};

// The trace's word for a refusal.
std::string_view drop_reason(Admission refusal, bool key);

// Accounts for the units between the encoder and the wire; it holds none of their bytes. A refused
// unit breaks the chain of references, so the next one admitted is a key unit. Any thread.
class VideoSendQueue {
 public:
  struct Load {
    std::uint64_t units = 0;
    std::uint64_t bytes = 0;
    Microseconds oldestAge{};
    // When the queue last stopped being empty.
    TimePoint busySince;
  };

  enum class SettingChange { unknown = 0, refused = 1, stored = 2 };

  // `before` gets the load that the unit met.
  Admission admit(bool key, std::uint64_t size, TimePoint now, bool forReliable,
                  Load* before = nullptr);
  // The oldest reliable unit's last fragment is with the channel.
  void markHandedOver();
  // Returns `recoveryDue`.
  bool release(std::uint64_t units, std::uint64_t bytes, std::uint64_t deltaBytes);
  void clear();

  // Whether the encoder may take a frame while it has `inFlight` others.
  bool canAccept(std::uint64_t inFlight) const;
  Load load(TimePoint now) const;
  Microseconds oldestAge(TimePoint now) const { return load(now).oldestAge; }

  // A key unit is needed and could be admitted now.
  bool recoveryDue() const;
  void requireKeyFrame();
  // A pause does not count as waiting.
  void discountPause(Microseconds length);

  // A bitrate of 0 leaves the realtime mode.
  void setRealtimeBudget(std::int64_t bitrate);
  std::uint64_t realtimeBudget() const;
  void setS2Mode(bool on);
  void setSingleMode(bool on);
  // Single-unit mode for a comparison run: only on the reliable path, and with nothing queued.
  bool tryClaim();
  void endClaim() { setSingleMode(false); }
  // A comparison run holds the queue.
  bool claimed() const;
  SettingChange setSetting(std::string_view name, std::uint32_t value);
  S2Settings video_state_snapshot() const;

 private:
  Admission judge(bool key, std::uint64_t size, const Load& load) const;
  Load loadLocked(TimePoint now) const;

  mutable std::mutex mutex_;
  std::deque<TimePoint> admissionTimes_;
  std::uint64_t bytes_ = 0;
  std::uint64_t deltaBytes_ = 0;
  std::uint64_t reliablePending_ = 0;
  TimePoint busySince_;
  bool needsKey_ = true;
  std::uint64_t realtimeBudgetBytes_ = 256 << 10;
  bool realtimeMode_ = false;
  bool s2Mode_ = false;
  bool singleMode_ = false;
  S2Settings settings_;
};

}  // namespace pelmar
