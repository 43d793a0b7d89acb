#pragma once

#include "decode/stream/video_exchange.h"

namespace pelmar {

// Stands between a decoder and its surfaces, and lets through only the frames of a stream that is
// still current. Decode thread only.
class FrameGate {
 public:
  explicit FrameGate(VideoExchange& exchange) : exchange_(exchange) {}

  // The queue generation that the decoder is working on.
  void setGeneration(std::uint64_t generation) { generation_ = generation; }

  // Calls `keep` with the generation, unless the frame is out of date.
  template <typename Function>
  void deliver(PixelSize size, Function keep) {
    if (!exchange_.isCurrent(generation_)) return;
    keep(generation_);
    newFrame_ = true;
    exchange_.recordDecodedFrame(generation_, size);
  }

  // Whether a frame came through since the last call.
  bool takeNewFrame() { return std::exchange(newFrame_, false); }

 private:
  VideoExchange& exchange_;
  std::uint64_t generation_ = 0;
  bool newFrame_ = false;
};

}  // namespace pelmar
