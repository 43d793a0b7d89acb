#pragma once

#include <array>
#include <optional>

#include "capture/gpu_device.h"
#include "video/encode/encoder_transform.h"

namespace pelmar {

constexpr std::size_t kEncoderSurfaces = 4;

// Scales captured textures and converts them to an encoder's format, on the GPU, into a small pool
// of surfaces. One thread at a time.
class ColorConverter {
 public:
  // `format` is NV12, AYUV or P010, which stands for PQ. `poolStep` names a failure.
  ColorConverter(GpuDevice& gpu, PixelSize size, DXGI_FORMAT format, int fps,
                 std::string_view poolStep);

  // Throws unless the GPU can convert to the format. NV12 can be taken for granted.
  void confirmFormat(PixelSize sourceSize);

  // Returns a surface that is not held, or nothing when all are. Needs the device's context lock.
  std::optional<std::size_t> convert(ID3D11Texture2D& source, PixelSize sourceSize,
                                     std::string_view step);
  ID3D11Texture2D& surface(std::size_t index) const { return *surfaces_[index].Get(); }
  void setHeld(std::size_t index, bool held) { held_[index] = held; }

 private:
  void fitProcessor(PixelSize sourceSize);
  void usePQ();
  void describeStream(PixelSize sourceSize);
  ComPtr<ID3D11VideoProcessorOutputView> outputView(std::size_t index, std::string_view step);

  const PixelSize size_;
  const DXGI_FORMAT format_;
  const int fps_;
  std::array<ComPtr<ID3D11Texture2D>, kEncoderSurfaces> surfaces_;
  std::array<bool, kEncoderSurfaces> held_{};
  ComPtr<ID3D11VideoDevice> device_;
  ComPtr<ID3D11VideoContext> context_;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<ID3D11VideoProcessor> processor_;
  PixelSize sourceSize_;
};

// Carries NV12 surfaces through main memory to an encoder that is not on the capture's GPU.
class SurfaceTransfer {
 public:
  // Without `other` the frames stay in main memory, aligned as given.
  SurfaceTransfer(GpuDevice& gpu, PixelSize size, ID3D11Device* other, DWORD alignment);

  // Needs the capture device's context lock.
  ComPtr<IMFMediaBuffer> carry(ID3D11Texture2D& surface, std::size_t index);

 private:
  ComPtr<IMFMediaBuffer> packRows(const D3D11_MAPPED_SUBRESOURCE& rows) const;

  GpuDevice& gpu_;
  const PixelSize size_;
  const DWORD alignment_;
  ComPtr<ID3D11Texture2D> staging_;
  ComPtr<ID3D11DeviceContext> otherContext_;
  std::array<ComPtr<ID3D11Texture2D>, kEncoderSurfaces> otherSurfaces_;
};

}  // namespace pelmar
