#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace pelmar {

// 10 ms of 48 kHz stereo, interleaved, stamped with the capture time of its first frame in
// nanoseconds of the performance counter.
struct LoopbackChunk {
  static constexpr std::size_t kFrames = 480;
  static constexpr std::size_t kSamples = kFrames * 2;

  std::array<std::int16_t, kSamples> samples{};
  std::int64_t stampNs = 0;
};

// Cuts WASAPI's packets into the 10 ms chunks that WebRTC takes, keeping a short queue between
// the device's pace and the sender's. Capture thread only.
class LoopbackChunker {
 public:
  static constexpr std::size_t kMaxQueued = 4;
  static constexpr std::int64_t kSampleRate = 48'000;

  struct Packet {
    // Interleaved stereo, `frames` long; ignored when silent.
    std::span<const std::int16_t> samples;
    std::size_t frames = 0;
    bool silent = false;
    bool discontinuity = false;
    bool timestampError = false;
    // The performance counter at the first frame, in 100 ns units.
    std::uint64_t counterPosition = 0;
  };

  void add(const Packet& packet, std::int64_t nowNs);
  // The oldest chunk, or silence stamped now when none is ready.
  LoopbackChunk take(std::int64_t nowNs);
  // Drops the queue and the chunk being filled.
  void reset();
  std::size_t queued() const { return queue_.size(); }

 private:
  std::deque<LoopbackChunk> queue_;
  LoopbackChunk partial_;
  std::size_t partialFrames_ = 0;
};

// The delay that WebRTC is told: from capture to delivery, in whole milliseconds, at most 100.
std::uint32_t loopback_delay_ms(std::int64_t nowNs, std::int64_t stampNs);

// Spaces out capture runs after failures, and makes only the first failure after a healthy
// stretch visible.
class LoopbackFailures {
 public:
  static constexpr int kMaxCount = 3;
  static constexpr std::int64_t kHealthyNs = 2'000'000'000;

  // True when the failure should be reported. Sets the number of 25 ms periods to wait.
  bool fail(int& waitPeriods);
  // A run began at `startNs`: a run that lasts long enough forgets the failures.
  void delivered(std::int64_t nowNs, std::int64_t startNs);
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// Core Audio's codes for a device that went away or a service that stopped, which the capture
// only waits out. Other failures are reported with their text.
bool is_quiet_audio_failure(std::uint32_t code);

}  // namespace pelmar
