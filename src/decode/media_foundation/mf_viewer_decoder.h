#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "decode/media_foundation/decoder_transform.h"
#include "decode/media_foundation/format_change_wait.h"
#include "decode/viewer_decoder.h"

namespace pelmar {

// A slice of the decoder's NV12 texture. Valid only during the consumer's call.
struct MFViewerFrame {
  ID3D11Texture2D* texture = nullptr;
  UINT subresource = 0;
  // The visible part, and its size.
  D3D11_BOX box{};
  PixelSize size;
  PictureColour colour;
};

// Decodes 8-bit 4:2:0 HEVC or H.264 with Media Foundation on the GPU. Decode thread only.
class MFViewerDecoder final : public ViewerDecoder {
 public:
  using Consumer = std::function<void(const MFViewerFrame&)>;

  MFViewerDecoder(ID3D11Device* device, VideoCodec codec, Consumer consumer);

  bool configure(ByteSpan record) override;
  void reset() override;
  bool decode(ByteSpan unit, double timestamp) override;
  // Also while a change of format waits for the picture's announcement, which may not come.
  bool hasInputInFlight() const override {
    return monotonic_now() < progress_.inputDeadline ||
           (transform_ && transform_->events() && progress_.formatChange.awaitsAnnouncement());
  }
  void readEvents() override;

 private:
  // Since the transform was opened.
  struct Progress {
    int inputCredits = 0;
    int picturesPending = 0;
    TimePoint inputDeadline;
    // Empty until the first sample has gone in.
    std::optional<LONGLONG> lastSampleTime;
    FormatChangeWait formatChange;
  };

  void open();
  void close();
  void awaitInputCredit();
  void submit(IMFSample& sample);
  bool takeOutput();
  void drain();
  void deliver(IMFSample& sample);

  ComPtr<ID3D11Device> device_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  std::unique_ptr<DecoderTransform> transform_;
  Consumer consumer_;
  ParameterSets parameterSets_;
  SequenceFormat geometry_;
  const VideoCodec codec_;
  Progress progress_;
};

}  // namespace pelmar
