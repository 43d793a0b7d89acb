#include "capture/loopback_chunks.h"

#include <algorithm>

namespace pelmar {

void LoopbackChunker::add(const Packet& packet, std::int64_t nowNs) {
  if (packet.discontinuity) reset();
  for (std::size_t frame = 0; frame < packet.frames; ++frame) {
    if (partialFrames_ == 0) {
      partial_.stampNs = packet.timestampError
                             ? nowNs
                             : static_cast<std::int64_t>(packet.counterPosition) * 100 +
                                   static_cast<std::int64_t>(frame) * 1'000'000'000 / kSampleRate;
    }
    const bool hasSamples = !packet.silent && packet.samples.size() >= (frame + 1) * 2;
    partial_.samples[partialFrames_ * 2] = hasSamples ? packet.samples[frame * 2] : 0;
    partial_.samples[partialFrames_ * 2 + 1] = hasSamples ? packet.samples[frame * 2 + 1] : 0;
    if (++partialFrames_ == LoopbackChunk::kFrames) {
      queue_.push_back(partial_);
      while (queue_.size() > kMaxQueued) queue_.pop_front();
      partialFrames_ = 0;
    }
  }
}

LoopbackChunk LoopbackChunker::take(std::int64_t nowNs) {
  if (queue_.empty()) return {.stampNs = nowNs};
  LoopbackChunk chunk = queue_.front();
  queue_.pop_front();
  return chunk;
}

void LoopbackChunker::reset() {
  queue_.clear();
  partialFrames_ = 0;
}

std::uint32_t loopback_delay_ms(std::int64_t nowNs, std::int64_t stampNs) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>((nowNs - stampNs) / 1'000'000, 0, 100));
}

bool LoopbackFailures::fail(int& waitPeriods) {
  const int before = count_;
  count_ = std::min(count_ + 1, kMaxCount);
  // 0.5 s, 1 s, 2 s, then 4 s for every later failure.
  waitPeriods = 20 << before;
  return before == 0;
}

void LoopbackFailures::delivered(std::int64_t nowNs, std::int64_t startNs) {
  if (count_ != 0 && nowNs >= startNs + kHealthyNs) count_ = 0;
}

bool is_quiet_audio_failure(std::uint32_t code) {
  return code == 0x88890004 || code == 0x88890026 || code == 0x88890010 || code == 0x80070490;
}

}  // namespace pelmar
