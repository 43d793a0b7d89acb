/*
 * Each picture travels in one of a fixed pool of textures, and the video buffer that wraps a slot
 * carries the callback that frees it again. deliver() keeps the last wrapped buffer, so an
 * unchanged picture costs neither a slot nor a copy, while deliverCopy() claims a slot on every
 * call. Neither waits for a slot to come free. pace() keeps the time and stretches the wait while
 * the encoder reports a stall.
 */
#include "capture/frame_output.h"

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "capture/texture_frame.h"

namespace pelmar {
namespace {

constexpr Milliseconds kLongestHold{100};
constexpr Milliseconds kHoldStep{4};

}  // namespace

FrameOutput::FrameOutput(const std::stop_token& stop, const CaptureJob& job,
                         CaptureSignals& signals)
    : stop_(stop), job_(job), signals_(signals), sleeper_(stop) {
  const DXGI_FORMAT format =
      job.settings.outputPQ ? DXGI_FORMAT_R10G10B10A2_UNORM : DXGI_FORMAT_B8G8R8A8_UNORM;
  for (std::shared_ptr<Slot>& slot : pool_) {
    slot = std::make_shared<Slot>();
    slot->texture = create_texture(*job.device, job.size(), format, "Capture texture");
  }
}

FrameOutput::~FrameOutput() = default;

void FrameOutput::deliver(ComPtr<ID3D11Texture2D>& texture, bool isNew,
                          const DesktopRotation* pass) {
  if (!texture) return;
  // Dropping first gives up this object's hold on the old buffer, so its slot may be claimable
  // again just below.
  if (isNew) dropCachedFrame();
  if (!cachedFrame_) {
    const std::shared_ptr<Slot> slot = claimSlot();
    if (!slot) return;
    if (pass) {
      draw(*texture.Get(), pass, *slot);
    } else {
      // The caller's texture stays in the pool for later frames, so it has to match the size and
      // format made in the constructor.
      slot->texture.Swap(texture);
    }
    cachedFrame_ = wrap(slot);
  }
  send(cachedFrame_);
}

void FrameOutput::deliverCopy(ID3D11Texture2D& texture, const DesktopRotation* pass) {
  const std::shared_ptr<Slot> slot = claimSlot();
  if (!slot) return;
  draw(texture, pass, *slot);
  send(wrap(slot));
}

void FrameOutput::dropCachedFrame() { cachedFrame_ = nullptr; }

void FrameOutput::pace() {
  const int fpsOverride = signals_.fpsOverride;
  const TimePoint now = monotonic_now();
  // exchange(0) takes a pending adjustment and clears it in one step, so it is not applied twice.
  const TimePoint due = schedule_.advance(now, fpsOverride != 0 ? fpsOverride : job_.settings.fps,
                                          Microseconds(signals_.frameAdjustMicros.exchange(0)));
  sleepFor(due - now);

  const auto& encoderStalled = job_.settings.encoderStalled;
  if (!encoderStalled || !encoderStalled()) return;
  const TimePoint limit = monotonic_now() + kLongestHold;
  do {
    sleepFor(kHoldStep);
  } while (!stop_.stop_requested() && monotonic_now() < limit && encoderStalled());
  // The hold can last about 100 ms; counting afresh from now keeps it from passing for lateness.
  restartPacing();
}

std::shared_ptr<FrameOutput::Slot> FrameOutput::claimSlot() {
  for (const std::shared_ptr<Slot>& slot : pool_) {
    // exchange() tests and claims at once, since a slot may be freed on another thread.
    if (!slot->inUse.exchange(true)) return slot;
  }
  return nullptr;
}

void FrameOutput::draw(ID3D11Texture2D& texture, const DesktopRotation* pass, Slot& slot) const {
  const std::scoped_lock lock(job_.device->contextLock());
  if (pass) {
    pass->rotate(texture, *slot.texture.Get());
  } else {
    job_.device->context()->CopyResource(slot.texture.Get(), &texture);
  }
}

FrameOutput::Buffer FrameOutput::wrap(const std::shared_ptr<Slot>& slot) const {
  const auto [width, height] = job_.size();
  // The callback's own reference keeps the slot alive after the pool is gone.
  return webrtc::make_ref_counted<TextureFrame>(slot->texture, width, height,
                                                [slot] { slot->inUse = false; });
}

void FrameOutput::send(const Buffer& buffer) {
  job_.settings.onFrame(webrtc::VideoFrame::Builder()
                            .set_video_frame_buffer(buffer)
                            .set_timestamp_us(monotonic_microseconds())
                            .build());
  signals_.frameDelivered = true;
}

}  // namespace pelmar
