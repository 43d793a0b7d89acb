#pragma once

#include <map>

#include "video/encode/color_converter.h"
#include "video/encode/stream_format.h"
#include "video/encode/stream_transform.h"

namespace pelmar {

// The parameter sets show that the encoder codes no 10-bit or no 4:4:4 stream, though it took the
// type. Thrown while the codec opens, or with the first parameter sets of a late publisher.
struct FormatNotCoded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One stream through one transform: captured frames in, access units out. It exists from a
// successful start to the stop. One thread at a time.
class StreamCodec {
 public:
  using Sink = std::function<void(PelmarStreamAccessUnit)>;

  // `otherDevice` is for the route over another adapter. Throws.
  StreamCodec(GpuDevice& gpu, const StreamFormat& format, const StreamEncoderOptions& options,
              ID3D11Device* otherDevice, SettingMemory& settings, Sink sink);
  ~StreamCodec();

  // Hands what is ready to the sink.
  void poll();
  // A hardware encoder takes a frame whenever it has asked for one, also while earlier ones are
  // still inside: many drivers give an output only after further inputs.
  bool canTakeFrame() const;
  // Frames are inside and the encoder will take no further one before it gives an output.
  bool owesOutput() const;
  // False when the frame had to be dropped. A 10-bit frame is dropped by an 8-bit stream.
  bool encode(const webrtc::VideoFrame& frame, bool forceKey);

  std::size_t inFlight() const { return inFlight_.size(); }
  std::uint64_t submitted() const { return submitted_; }
  EncoderTransform& transform() { return *transform_; }
  const EncoderTransform& transform() const { return *transform_; }

 private:
  struct Submission {
    ComPtr<IMFSample> sample;
    std::size_t surface;
    TimePoint submittedAt;
    TimePoint capturedAt;
  };

  bool isSoftware() const { return format_.route == EncoderRoute::software; }
  void prepareSurfaces(ID3D11Device* otherDevice);
  // Empty while the encoder publishes none; else whether it announces HEVC Main 10.
  std::optional<bool> readSequenceHeader();
  // Throws FormatNotCoded unless the parameter sets are those of the format asked for.
  void confirmFormat(bool main10);
  void forceKeyFrame();
  // Returns whether there was something.
  bool collectOutput(bool deliver);
  void acceptFormatChange();
  Submission retire(SampleTime time);
  void deliver(IMFSample& sample, const Submission& submission);

  GpuDevice& gpu_;
  const StreamFormat format_;
  const StreamEncoderOptions options_;
  const Sink sink_;
  AccessUnitPacker packer_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  std::optional<ColorConverter> converter_;
  std::optional<SurfaceTransfer> transfer_;
  std::multimap<SampleTime, Submission> inFlight_;
  std::unique_ptr<EncoderTransform> transform_;
  std::uint64_t submitted_ = 0;
  SampleTime lastOutputTime_{};
  bool forceKeyFailureReported_ = false;
  // A 10-bit or 4:4:4 stream whose parameter sets have not been seen yet.
  bool unconfirmed_ = false;
};

}  // namespace pelmar
