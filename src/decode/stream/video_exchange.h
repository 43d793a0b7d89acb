#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "decode/stream/key_frame_pacer.h"
#include "decode/stream/receiver_queue.h"
#include "decode/viewer_video.h"

namespace pelmar {

struct Viewport {
  bool operator==(const Viewport&) const = default;

  PixelSize size;
  ViewerZoom zoom;
};

struct StreamConfiguration {
  VideoCodec codec = VideoCodec::hevc;
  Bytes record;
};

// What the decode thread last saw. Work done for older generations is thrown away.
struct Generations {
  bool operator==(const Generations&) const = default;

  std::uint64_t queue = 0;
  std::uint64_t viewport = 0;
};

// The work for one turn of the presentation loop.
struct VideoTurn {
  Generations generations;
  // Set when the decoder has to start again: to the configuration, which may be empty.
  std::optional<Bytes> newGeneration;
  bool resetPresentation = false;
  std::optional<ReceiverQueue::Entry> entry;
  Viewport viewport;
  bool viewportChanged = false;
  bool redraw = false;
  KeyFramePacer::Need keyFrame;
};

// All that the worker's callers share with its decode thread, behind one mutex. Any thread.
class VideoExchange {
 public:
  VideoExchange(std::uint64_t epoch, PixelSize size);

  // The callers' side, described in ViewerVideo.
  void stop();
  void feed(std::uint64_t epoch, ByteSpan bytes);
  void submit(std::uint64_t epoch, ReceiverPacket packet);
  std::uint64_t restart(std::uint64_t epoch);
  void resetStatistics(std::uint64_t epoch);
  void setViewport(const Viewport& viewport);
  void invalidate(bool staleCheck);
  ViewerVideoStatistics statistics();
  void setCodec(VideoCodec codec);

  // The decode thread's side. Both waits throw a recorded failure.

  // Empty when the time is up or the video has stopped.
  std::optional<StreamConfiguration> awaitConfiguration(Milliseconds timeout);
  // Waits for something to do, or for the time. Empty after a stop or a change from `codec`.
  std::optional<VideoTurn> awaitTurn(Generations seen, VideoCodec codec, Milliseconds timeout);

  bool isStopped() const;
  bool isCurrent(std::uint64_t queueGeneration) const;
  bool isCurrent(Generations seen) const;
  PixelSize viewportSize() const;

  // Each is ignored unless its generation is still current.
  void recordDecodeTime(std::uint64_t queueGeneration, Microseconds wait, Microseconds decoding);
  void recordDecodedFrame(std::uint64_t queueGeneration, PixelSize size);
  void recordPresentation(Generations seen, const ViewerPlacement& placement, bool newFrame);

  // The first failure's text is kept.
  void fail(const char* text);
  // Empty after a stop: whoever stopped the video has no use for it.
  std::optional<std::string> failureToReport() const;

 private:
  // These are called with the mutex held.
  bool isRunning() const { return !stopped_ && !failure_; }
  bool accepts(std::uint64_t epoch) const { return isRunning() && epoch == epoch_; }
  Generations generations() const { return {queue_.generation(), viewportGeneration_}; }
  void enqueue(ReceiverPacket packet);
  void restartQueue();
  void recordFailure(const char* text);
  void throwFailure() const;
  void shutQueue();
  void clearPlacement();

  template <typename Function>
  void receive(std::uint64_t epoch, Function takeInput);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ReceiverQueue queue_;
  VideoPacketFramer framer_;
  Viewport viewport_;
  std::uint64_t viewportGeneration_ = 1;
  bool redrawRequested_ = false;
  bool staleCheckRequested_ = false;
  ViewerRateWindow rates_;
  ViewerVideoStatistics statistics_;
  std::optional<std::string> failure_;
  const std::uint64_t epoch_;
  std::uint64_t restartNumber_ = 1;
  bool stopped_ = false;
  // The picture on the screen goes with the next change of generation.
  bool resetPresentation_ = true;
};

}  // namespace pelmar
