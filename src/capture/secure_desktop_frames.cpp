#include "capture/secure_desktop_frames.h"

#include "base/error.h"
#include "base/process.h"

namespace pelmar {
namespace {

constexpr Seconds kLongestSilence{5};
constexpr Milliseconds kCycle{33};
constexpr Milliseconds kShortestPause{4};

}  // namespace

bool SecureDesktopFrames::needed() const {
  return !is_expected_input_desktop() || job_.promptVisible();
}

void SecureDesktopFrames::render_secure_desktop_frame() {
  SecureDesktopSource* const source = job_.options.secureDesktop.get();
  TimePoint lastFrame = monotonic_now();
  while (!stop_.stop_requested()) {
    // Each is asked once, or a desktop that came back in between would end the sharing.
    const bool prompt = job_.promptVisible();
    if (!prompt && is_expected_input_desktop()) break;
    const TimePoint start = monotonic_now();
    require(prompt || (source && source->agentAvailable()), capture_text::kSecureDesktop);
    require(start - lastFrame <= kLongestSilence, capture_text::kSecureDesktop);

    if (const auto frame = source->secure_desktop_frame(job_.rect)) {
      upload(*frame);
      lastFrame = monotonic_now();
    }
    if (texture_) output_.deliverCopy(*texture_.Get(), pqPass_);
    const auto left = std::chrono::duration_cast<Milliseconds>(start + kCycle - monotonic_now());
    output_.sleepFor(std::max(left, kShortestPause));
  }
  signals_.pointerState = PointerState::unknown;
}

void SecureDesktopFrames::upload(const SecureDesktopSource::Frame& frame) {
  const GpuDevice& gpu = *job_.device;
  if (!texture_) {
    texture_ = create_texture(gpu, job_.size(), DXGI_FORMAT_B8G8R8A8_UNORM,
                              "Secure desktop texture", D3D11_BIND_SHADER_RESOURCE);
  }
  const std::scoped_lock lock(gpu.contextLock());
  gpu.context()->UpdateSubresource(texture_.Get(), 0, nullptr, frame.pixels, frame.strideBytes, 0);
}

}  // namespace pelmar
