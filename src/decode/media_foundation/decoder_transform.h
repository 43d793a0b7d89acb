#pragma once

#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <memory>

#include "base/com.h"
#include "decode/render/picture_geometry.h"
#include "decode/stream/parameter_sets.h"

namespace pelmar {

// A Media Foundation decoder that is streaming NV12 textures. Decode thread only.
class DecoderTransform {
 public:
  struct Stream {
    VideoCodec codec;
    PixelSize codedSize;
    Bytes sequenceHeader;
  };

  // The first of the PC's decoders that takes the stream. Throws ViewerHEVCUnavailable if none
  // does.
  static std::unique_ptr<DecoderTransform> open(IMFDXGIDeviceManager& manager,
                                                const Stream& stream);

  explicit DecoderTransform(ComPtr<IMFActivate> activation) : activation_(std::move(activation)) {}
  DecoderTransform(const DecoderTransform&) = delete;
  DecoderTransform& operator=(const DecoderTransform&) = delete;
  ~DecoderTransform();

  // Again whenever the transform reports a change of format.
  void selectOutputType();

  IMFTransform& transform() const { return *transform_.Get(); }
  // Null unless the transform is asynchronous.
  IMFMediaEventGenerator* events() const { return events_.Get(); }
  PictureColour colour() const { return colour_; }

 private:
  void start(IMFDXGIDeviceManager& manager, const Stream& stream);

  ComPtr<IMFActivate> activation_;
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaEventGenerator> events_;
  PictureColour colour_;
};

}  // namespace pelmar
