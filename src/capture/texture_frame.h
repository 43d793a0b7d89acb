#pragma once

#include <d3d11.h>

#include <functional>
#include <utility>

#include "api/video/video_frame_buffer.h"
#include "base/com.h"

namespace pelmar {

// A captured picture on the GPU. Its texture goes back to the capture's pool with the last
// reference, on whichever thread, so nobody may keep the texture longer than the frame.
class TextureFrame : public webrtc::VideoFrameBuffer {
 public:
  TextureFrame(ComPtr<ID3D11Texture2D> texture, int width, int height,
               std::function<void()> onRelease)
      : texture_(std::move(texture)),
        width_(width),
        height_(height),
        onRelease_(std::move(onRelease)) {}

  ID3D11Texture2D* texture() const { return texture_.Get(); }

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  // The pixels never come to the CPU.
  webrtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
  webrtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int, int, int, int, int,
                                                               int) override {
    return nullptr;
  }

 protected:
  ~TextureFrame() override {
    if (onRelease_) onRelease_();
  }

 private:
  ComPtr<ID3D11Texture2D> texture_;
  int width_;
  int height_;
  std::function<void()> onRelease_;
};

}  // namespace pelmar
