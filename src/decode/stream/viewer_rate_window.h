#pragma once

#include "base/clock.h"

namespace pelmar {

struct ViewerVideoRates {
  // False until a whole second has been measured.
  bool valid = false;
  double receivedFps = 0;
  double decodedFps = 0;
  double presentedFps = 0;
  double receivedMegabitsPerSecond = 0;
  double averageQueueWaitMilliseconds = 0;
  double averageDecodeMilliseconds = 0;
  std::uint64_t droppedFrames = 0;
};

// Turns counts into rates over at least one second. One thread at a time.
class ViewerRateWindow {
 public:
  explicit ViewerRateWindow(TimePoint start) : start_(start) {}

  void countReceived(std::size_t bytes, std::size_t droppedFrames);
  void countDecoded() { ++counts_.decoded; }
  void countPresented() { ++counts_.presented; }
  void countDecodeTime(Microseconds queueWait, Microseconds decoding);

  // The rates of the last full window. Begins the next once a second has passed.
  ViewerVideoRates sample(TimePoint now);

 private:
  struct Counts {
    std::uint64_t received = 0;
    std::uint64_t decoded = 0;
    std::uint64_t presented = 0;
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t decodeSamples = 0;
    Microseconds queueWait{};
    Microseconds decoding{};
  };

  TimePoint start_;
  Counts counts_;
  ViewerVideoRates snapshot_;
};

}  // namespace pelmar
