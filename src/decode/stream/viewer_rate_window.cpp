#include "decode/stream/viewer_rate_window.h"

#include <algorithm>

namespace pelmar {
namespace {

constexpr Seconds kShortestWindow{1};
constexpr Microseconds kLongestSample = Seconds(60);

double average_milliseconds(Microseconds sum, std::uint64_t samples) {
  if (samples == 0) return 0;
  return std::chrono::duration<double, std::milli>(sum).count() / static_cast<double>(samples);
}

}  // namespace

void ViewerRateWindow::countReceived(std::size_t bytes, std::size_t droppedFrames) {
  ++counts_.received;
  counts_.bytes += bytes;
  counts_.dropped += droppedFrames;
}

void ViewerRateWindow::countDecodeTime(Microseconds queueWait, Microseconds decoding) {
  ++counts_.decodeSamples;
  counts_.queueWait += std::clamp(queueWait, {}, kLongestSample);
  counts_.decoding += std::clamp(decoding, {}, kLongestSample);
}

ViewerVideoRates ViewerRateWindow::sample(TimePoint now) {
  if (now < start_) *this = ViewerRateWindow(now);
  if (now - start_ < kShortestWindow) return snapshot_;

  const double seconds = std::chrono::duration<double>(now - start_).count();
  const auto rate = [&](std::uint64_t count) { return static_cast<double>(count) / seconds; };
  snapshot_ = {
      .valid = true,
      .receivedFps = rate(counts_.received),
      .decodedFps = rate(counts_.decoded),
      .presentedFps = rate(counts_.presented),
      .receivedMegabitsPerSecond = rate(counts_.bytes) * 8 / 1e6,
      .averageQueueWaitMilliseconds =
          average_milliseconds(counts_.queueWait, counts_.decodeSamples),
      .averageDecodeMilliseconds = average_milliseconds(counts_.decoding, counts_.decodeSamples),
      .droppedFrames = counts_.dropped,
  };
  start_ = now;
  counts_ = {};
  return snapshot_;
}

}  // namespace pelmar
