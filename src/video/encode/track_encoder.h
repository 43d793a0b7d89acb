#pragma once

#include <functional>
#include <memory>
#include <string>

namespace webrtc {
class VideoEncoderFactory;
}

namespace pelmar {

class GpuDevice;

// Makes hardware H.264 encoders for the video track, and none without a device. There is no
// software fallback: `onError` gets the reason, on any thread.
std::unique_ptr<webrtc::VideoEncoderFactory> make_encoder_factory(
    std::shared_ptr<GpuDevice> gpu, std::function<void(std::string)> onError);

}  // namespace pelmar
