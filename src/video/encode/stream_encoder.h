#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "capture/capture_policy.h"
#include "video/encode/access_unit.h"
#include "video/quality/visual_quality.h"

namespace webrtc {
class VideoFrame;
}

namespace pelmar {

class GpuDevice;

struct VideoEncoderStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StreamParameters {
  bool operator==(const StreamParameters&) const = default;

  PixelSize size;
  int fps = 60;
  // In bits a second.
  int bitrate = 0;
};

// Encodes captured frames for a data channel. `submit` and `stalled` are for the capture's thread;
// the rest is for one thread at a time.
class PelmarStreamEncoder {
 public:
  // Asked before each frame, with the number of frames inside the codec.
  using InputGate = std::function<bool(std::uint64_t inFlight)>;

  virtual ~PelmarStreamEncoder() = default;

  // Ends a running stream first. Throws.
  virtual void start(const StreamParameters& parameters) = 0;
  // Never waits. A frame that has not been taken yet is replaced.
  virtual void submit(const webrtc::VideoFrame& frame) = 0;
  // The last failure happened on the capture's own GPU.
  virtual bool gpuRouteFailed() const { return false; }
  // The capture must deliver 10-bit frames.
  virtual bool outputsPQ() const { return false; }
  // A frame has been inside the codec for too long.
  virtual bool stalled() const { return false; }
  // Returns whether one had been asked for already.
  virtual bool requestKeyFrame() = 0;
  virtual bool setBitrate(std::uint32_t bitrate) = 0;

  // Changes that are read back, and undone when they did not hold. Null when there are none to
  // make.
  virtual Json applyBitrate(std::uint32_t) { return nullptr; }
  virtual Json applyKeyInterval(std::uint32_t /*frames*/) { return nullptr; }
  virtual std::optional<std::uint32_t> bPictureCount() { return std::nullopt; }
  virtual Json rateReadback() { return nullptr; }
  virtual Json describeSettings() { return nullptr; }
  virtual Json applySettings(const std::string& /*field*/, std::uint32_t) { return nullptr; }

  // Holds new frames back. Releasing wakes the encoder.
  virtual void setSuspended(bool) {}
  virtual void setInputGate(InputGate gate) = 0;
  // Drops a waiting frame. A paused encoder ignores new ones, and resumes with a key frame.
  virtual void reset(bool paused) = 0;
  virtual void stop() = 0;
};

struct StreamEncoderOptions {
  bool operator==(const StreamEncoderOptions&) const = default;

  VideoCodec codec = VideoCodec::hevc;
  // Outputs that come in another order are a failure.
  bool strictTimestamps = false;
  // The codec sees evenly spaced frames, whenever they were captured.
  bool syntheticTimeline = false;
  // Wishes: without them the stream is 8-bit 4:2:0.
  bool chroma444 = false;
  bool pq = false;
  // On another adapter, or else in software.
  bool separateAdapter = false;
  bool software = false;
};

// Called on the encoder's thread. `onUnit` and the input gate must not call the encoder.
struct StreamEncoderCallbacks {
  std::function<void(PelmarStreamAccessUnit)> onUnit;
  // At most once for each start.
  std::function<void(std::string)> onError;
  // The stream is no longer 10-bit, so a capture started for it must be started again with 8-bit
  // frames. Optional.
  std::function<void()> onEightBit;
};

// With quality callbacks, the encoder also measures how the picture would look at other sizes.
std::unique_ptr<PelmarStreamEncoder> makePelmarStreamEncoder(
    std::shared_ptr<GpuDevice> gpu, StreamEncoderCallbacks callbacks,
    const StreamEncoderOptions& options, std::optional<VisualQualityCallbacks> quality = {});

}  // namespace pelmar
