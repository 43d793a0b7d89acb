#pragma once

#include "base/json.h"
#include "decode/render/picture_geometry.h"
#include "decode/stream/video_packet_framer.h"
#include "decode/stream/viewer_rate_window.h"

namespace pelmar {

struct ViewerVideoStatistics {
  // All zero once the video has stopped or failed.
  ViewerVideoRates rates;
  ViewerPlacement placement;
  std::uint64_t decodedFrames = 0;
  std::uint64_t presentedFrames = 0;
  // The number from `restart` under which the last frame was decoded; 1 before any restart.
  std::uint64_t decodedRestart = 0;
  PixelSize decodedSize;
  // The window shows a picture of the current stream at `placement`.
  bool presented = false;
  bool failed = false;
};

// The video of one viewer window, as its session sees it. Any thread may call. A call with another
// connection's epoch, or after a stop or a failure, does nothing.
class ViewerVideo {
 public:
  virtual ~ViewerVideo() = default;

  // For good. No callback runs after this has returned, unless it was called from one.
  virtual void stop() = 0;

  // The next bytes of the stream, at most 1 MiB, or a whole packet. Malformed input does not
  // throw: it fails the video.
  virtual void feed(std::uint64_t epoch, ByteSpan bytes) = 0;
  virtual void submit(std::uint64_t epoch, ReceiverPacket packet) = 0;

  // The host begins a new stream; the window is black until its first picture. Returns the
  // restart's number, counted from 2, or 0 when nothing was done.
  virtual std::uint64_t restart(std::uint64_t epoch) = 0;
  // The same within a stream: the number stays, and so does a partly received record.
  virtual void resetStatistics(std::uint64_t epoch) = 0;

  // An empty size means minimized. Throws when a value is out of range.
  virtual void setViewport(PixelSize size, const ViewerZoom& zoom) = 0;
  // Draws again. With `staleCheck` it also asks for a key frame if the stream has gone quiet.
  virtual void invalidate(bool staleCheck) = 0;

  virtual ViewerVideoStatistics statistics() = 0;

  // Reads the member "codec": "h264", or anything else for HEVC. Throws when it is missing.
  virtual void setCodec(const Json&) {}
};

}  // namespace pelmar
