#pragma once

#include <deque>
#include <optional>

#include "base/clock.h"
#include "decode/stream/video_packet_framer.h"

namespace pelmar {

// The few pictures that wait for the decoder. When the decoder falls behind they are all dropped,
// and the stream resumes at a key picture rather than lag. One thread at a time.
class ReceiverQueue {
 public:
  struct Entry {
    std::uint64_t generation = 0;
    ReceiverPacket packet;
    TimePoint receivedAt;
  };

  static constexpr std::size_t kMaxPackets = 4;
  static constexpr std::size_t kMaxBytes = 32 << 20;

  // Starts afresh, accepting the packets of this connection.
  void reset(std::uint64_t epoch, VideoCodec codec = VideoCodec::hevc);
  // Drops what is queued and waits for a key picture, keeping the configuration.
  void restart();
  // Drops everything and accepts nothing more.
  void disarm();

  // Whether the packet was queued as a picture. Throws when it is malformed.
  bool push(std::uint64_t epoch, ReceiverPacket packet, TimePoint receivedAt);
  std::optional<Entry> pop();

  // Whether the stream broke off since the last call and has not resumed.
  bool takeDiscontinuity() { return std::exchange(discontinuity_, false); }

  std::size_t size() const { return entries_.size(); }
  // Empty until a configuration record has come.
  const Bytes& configuration() const { return configuration_; }
  VideoCodec codec() const { return codec_; }
  // Changes whenever the decoder has to start again.
  std::uint64_t generation() const { return generation_; }
  bool isWaitingForKeyFrame() const { return waitingForKeyFrame_; }

 private:
  void beginGeneration();
  void configure(Bytes record);
  bool pushPicture(ReceiverPacket packet, TimePoint receivedAt);

  std::deque<Entry> entries_;
  Bytes configuration_;
  std::size_t nalLengthSize_ = 4;
  VideoCodec codec_ = VideoCodec::hevc;
  std::size_t queuedBytes_ = 0;
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool waitingForKeyFrame_ = true;
  bool discontinuity_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace pelmar
