#include "capture/duplication_capture.h"

#include <utility>

#include "base/check.h"
#include "base/scope_exit.h"
#include "display/mode_changes.h"

namespace pelmar {
namespace {

constexpr Seconds kFirstFrameTimeout{5};
constexpr Seconds kRecoveryTimeout{60};
constexpr Seconds kAccessLostLimit{3};
constexpr Seconds kGeometryPatience{1};
constexpr Seconds kSilenceAfterStart{1};
constexpr Seconds kSilenceAfterReconnect{5};
constexpr Milliseconds kRetryPause{200};
constexpr Milliseconds kWrongSizePause{100};

constexpr char kStep[] = "Desktop capture";

bool is_transient(HRESULT result) {
  return result == E_ACCESSDENIED || result == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE ||
         result == DXGI_ERROR_ACCESS_LOST;
}

[[noreturn]] void throw_open_failure(HRESULT result, const char* step) {
  if (result == DXGI_ERROR_NOT_FOUND || result == DXGI_ERROR_UNSUPPORTED ||
      result == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE || result == DXGI_ERROR_ACCESS_LOST) {
    throw NoDesktopFrame();
  }
  throw WindowsOperationError(result, step);
}

DXGI_OUTDUPL_DESC description_of(IDXGIOutputDuplication& duplication) {
  DXGI_OUTDUPL_DESC description{};
  duplication.GetDesc(&description);
  return description;
}

PixelSize mode_size(const DXGI_OUTDUPL_DESC& description) {
  return {static_cast<int>(description.ModeDesc.Width),
          static_cast<int>(description.ModeDesc.Height)};
}

bool is_sideways(DXGI_MODE_ROTATION rotation) {
  return rotation == DXGI_MODE_ROTATION_ROTATE90 || rotation == DXGI_MODE_ROTATION_ROTATE270;
}

// The mode is the panel's, whichever way the desktop is turned on it.
PixelSize desktop_size(const DXGI_OUTDUPL_DESC& description) {
  const PixelSize mode = mode_size(description);
  return is_sideways(description.Rotation) ? PixelSize{mode.height, mode.width} : mode;
}

}  // namespace

void DuplicationCapture::run() {
  signals_.pointerState = PointerState::unknown;
  watchdog_.resetInputStallWatch();
  frameDeadline_ = monotonic_now() + kFirstFrameTimeout;
  const HRESULT result = open(job_.device->output());
  if (stop_.stop_requested()) return;
  if (FAILED(result)) {
    record_capture_fault(job_, {CaptureStep::openDuplication, static_cast<std::uint32_t>(result)});
    throw_open_failure(result, kStep);
  }

  firstDescription_ = description_of(*duplication_.Get());
  const DXGI_MODE_ROTATION rotation = firstDescription_.Rotation;
  if (is_sideways(rotation) || rotation == DXGI_MODE_ROTATION_ROTATE180) {
    rotation_.emplace(job_.device, rotation);
  }
  output_.restartPacing();
  reconnectDeadline_ = monotonic_now() + kSilenceAfterStart;

  while (!stop_.stop_requested()) {
    const Poll outcome = poll();
    if (outcome == Poll::wrongSize) onWrongImageSize();
    if (outcome == Poll::wrongSize || outcome == Poll::tryAgain) continue;
    const bool isNew = outcome == Poll::newFrame;
    if (latest_) watchdog_.checkDuplicationStall(isNew);
    output_.deliver(latest_, isNew, rotation_ ? &*rotation_ : nullptr);
    output_.pace();
  }
}

// Tries `storedOutput` first, if there is one, and from then on the output as it is found afresh.
HRESULT DuplicationCapture::open(ComPtr<IDXGIOutput1> storedOutput) {
  HRESULT result = DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
  const TimePoint geometryDeadline = monotonic_now() + kGeometryPatience;
  bool modeReported = false;
  while (!stop_.stop_requested() && !frameOverdue()) {
    if (secureDesktop_.needed()) {
      showSecureDesktop();
      continue;
    }
    if (accessLostTooLong() && result != E_ACCESSDENIED) throw NoDesktopFrame();
    const ComPtr<IDXGIOutput1> output =
        storedOutput ? std::exchange(storedOutput, nullptr) : job_.device->findOutput();
    if (capture_policy_reason(job_.settings.raster) != CapturePolicyReason::none) {
      throw NoDesktopFrame();
    }

    result = output ? duplicate(*output.Get()) : DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    if (SUCCEEDED(result)) {
      const DXGI_OUTDUPL_DESC description = description_of(*duplication_.Get());
      const PixelSize found = desktop_size(description);
      if (found == job_.size() && found.width > 0 && found.height > 0) return result;
      if (!std::exchange(modeReported, true)) {
        reportMode(description);
        modeSettle_.sawChange(monotonic_now());
      }
      duplication_.Reset();
      if (!job_.settings.afterDisplayFit && monotonic_now() >= geometryDeadline) {
        throw DuplicationChanged(capture_text::kNewGeometry);
      }
      result = DXGI_ERROR_ACCESS_LOST;
    }
    // Right after a change of mode the refusal may be the display taking it up; any other one is
    // left to Graphics Capture at once.
    const bool settling = result == DXGI_ERROR_UNSUPPORTED &&
                          modeSettle_.open(monotonic_now(), last_display_mode_change());
    if (!is_transient(result) && !settling) return result;
    output_.sleepFor(kRetryPause);
  }
  return result;
}

HRESULT DuplicationCapture::duplicate(IDXGIOutput1& output) {
  // A process may duplicate an output only once at a time.
  duplication_.Reset();
  return output.DuplicateOutput(job_.device->device(), &duplication_);
}

// Leaves no duplication behind only when stop was requested.
void DuplicationCapture::reconnect() {
  allowTimeToRecover();
  duplication_.Reset();
  latest_.Reset();
  output_.dropCachedFrame();
  signals_.pointerState = PointerState::unknown;

  const HRESULT result = open(nullptr);
  if (stop_.stop_requested()) return;
  if (FAILED(result)) {
    record_capture_fault(job_,
                         {CaptureStep::reopenDuplication, static_cast<std::uint32_t>(result)});
    throw_open_failure(result, result == E_ACCESSDENIED ? kStep : "Desktop capture recovery");
  }
  const DXGI_OUTDUPL_DESC description = description_of(*duplication_.Get());
  if (mode_size(description) != mode_size(firstDescription_) ||
      description.Rotation != firstDescription_.Rotation) {
    reportMode(description);
    throw DuplicationChanged(capture_text::kNewGeometry);
  }
  output_.restartPacing();
  reconnectDeadline_ = monotonic_now() + kSilenceAfterReconnect;
}

void DuplicationCapture::showSecureDesktop() {
  secureDesktop_.render_secure_desktop_frame();
  accessLostAt_.reset();
  // A deadline from before would count the time on the lock screen against the desktop.
  frameDeadline_ = monotonic_now() + kRecoveryTimeout;
  output_.restartPacing();
}

DuplicationCapture::Poll DuplicationCapture::poll() {
  if (secureDesktop_.needed()) {
    showSecureDesktop();
    reconnect();
    return Poll::tryAgain;
  }
  if (frameOverdue() || accessLostTooLong() || watchdog_.displayDetached()) throw NoDesktopFrame();

  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  const HRESULT result = duplication_->AcquireNextFrame(0, &info, &resource);
  if (result == DXGI_ERROR_WAIT_TIMEOUT) return onTimeout();
  if (result == DXGI_ERROR_ACCESS_LOST) {
    onAccessLost();
    return Poll::tryAgain;
  }
  if (FAILED(result)) onAcquireFailure(result);

  const ScopeExit releaseFrame([&] {
    resource.Reset();
    duplication_->ReleaseFrame();
  });
  if (info.LastMouseUpdateTime.QuadPart != 0) {
    signals_.pointerState =
        info.PointerPosition.Visible ? PointerState::separate : PointerState::hiddenOrInPicture;
  }
  if (!takeImage(*resource.Get())) return Poll::wrongSize;
  if (info.LastPresentTime.QuadPart == 0) return Poll::unchanged;
  accessLostAt_.reset();
  return Poll::newFrame;
}

DuplicationCapture::Poll DuplicationCapture::onTimeout() {
  if (latest_ || reconnectedForSilence_ || monotonic_now() < reconnectDeadline_) {
    return Poll::unchanged;
  }
  reconnectedForSilence_ = true;
  reconnect();
  return Poll::tryAgain;
}

void DuplicationCapture::onAccessLost() {
  if (!accessLostAt_ && signals_.frameDelivered) accessLostAt_ = monotonic_now();
  // A lost duplication may mean that the mode changed.
  modeSettle_.sawChange(monotonic_now());
  allowTimeToRecover();
  output_.sleepFor(kRetryPause);
  reconnect();
}

void DuplicationCapture::onAcquireFailure(HRESULT result) const {
  const auto code = static_cast<std::uint32_t>(result);
  record_capture_fault(job_, {CaptureStep::acquireFrame, code});
  if (result == E_ACCESSDENIED || result == DXGI_ERROR_ACCESS_DENIED ||
      FAILED(job_.device->device()->GetDeviceRemovedReason())) {
    throw WindowsOperationError(code, kStep);
  }
  throw DuplicationChanged(capture_text::kDesktopChanged + (" (" + std::to_string(code) + ")"));
}

// False when the image does not have the mode's size.
bool DuplicationCapture::takeImage(IDXGIResource& resource) {
  ComPtr<ID3D11Texture2D> texture;
  check_hr(resource.QueryInterface(IID_PPV_ARGS(&texture)), "Desktop texture");
  D3D11_TEXTURE2D_DESC found{};
  texture->GetDesc(&found);
  const PixelSize size{static_cast<int>(found.Width), static_cast<int>(found.Height)};
  const bool rightFormat = found.Format == DXGI_FORMAT_B8G8R8A8_UNORM;
  const bool rightSize = size == mode_size(firstDescription_);
  if (!rightFormat || (sizeCheck_ && !rightSize)) {
    record_capture_fault(job_, {CaptureStep::duplicatedTexture, 0, found.Width, found.Height,
                                static_cast<std::uint32_t>(found.Format)});
  }
  if (!rightFormat) throw DuplicationChanged(capture_text::kNewTexture);
  if (!rightSize) return false;

  const GpuDevice& gpu = *job_.device;
  if (!latest_) latest_ = create_texture(gpu, size, found.Format, "Latest desktop");
  const std::scoped_lock lock(gpu.contextLock());
  gpu.context()->CopyResource(latest_.Get(), texture.Get());
  frameDeadline_.reset();
  reconnectedForSilence_ = false;
  return true;
}

// Right after a mode change the images can still have the old size.
void DuplicationCapture::onWrongImageSize() {
  if (latest_) throw DuplicationChanged(capture_text::kNewTexture);
  modeSettle_.sawChange(monotonic_now());
  if (std::exchange(sizeCheck_, false)) {
    reconnect();
  } else if (job_.settings.afterDisplayFit) {
    output_.sleepFor(kWrongSizePause);
  } else {
    throw DuplicationChanged(capture_text::kNewTexture);
  }
}

void DuplicationCapture::allowTimeToRecover() {
  if (!frameDeadline_) frameDeadline_ = monotonic_now() + kRecoveryTimeout;
}

bool DuplicationCapture::frameOverdue() const {
  return frameDeadline_ && monotonic_now() >= *frameDeadline_;
}

bool DuplicationCapture::accessLostTooLong() const {
  return accessLostAt_ && monotonic_now() - *accessLostAt_ >= kAccessLostLimit;
}

void DuplicationCapture::reportMode(const DXGI_OUTDUPL_DESC& description) const {
  const auto [width, height] = desktop_size(description);
  record_capture_fault(job_, {CaptureStep::duplicationMode, 0, static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height),
                              static_cast<std::uint32_t>(description.ModeDesc.Format)});
}

}  // namespace pelmar
