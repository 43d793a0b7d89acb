/*
 * Picks the adapter that drives a monitor, makes the Direct3D device on it and follows that
 * display through later changes. The constructor walks adapters and outputs and lets open() fill
 * the members. Afterwards findOutput() searches through a new factory and isSameDisplay() confirms
 * the match; refreshOutput() stores the result under outputMutex_, whereas probeDesktopFrame()
 * just tests whether a picture arrives. Readers get copies of the output and its description, so a
 * refresh on another thread does not disturb them.
 */
#include "capture/gpu_device.h"

#include <d3d10.h>
#include <dxgi1_6.h>

#include "base/check.h"
#include "base/unicode.h"
#include "capture/capture_errors.h"
#include "capture/graphics_capture.h"
#include "display/monitors.h"

namespace pelmar {
namespace {

constexpr UINT kProbeTimeoutMs = 250;
constexpr DWORD kProbePollMs = 4;

struct FoundOutput {
  ComPtr<IDXGIOutput> output;
  DXGI_OUTPUT_DESC description{};
};

// The adapter's first attached output of that name, or without a name the one at the origin.
std::optional<FoundOutput> find_attached_output(IDXGIAdapter1& adapter, std::wstring_view name,
                                                const char* listStep, const char* describeStep) {
  // DXGI has no count to ask for: the index rises until DXGI_ERROR_NOT_FOUND, and another failure
  // throws under the caller's step name.
  for (UINT index = 0;; ++index) {
    FoundOutput found;
    const HRESULT result = adapter.EnumOutputs(index, &found.output);
    if (result == DXGI_ERROR_NOT_FOUND) return std::nullopt;
    check_hr(result, listStep);
    check_hr(found.output->GetDesc(&found.description), describeStep);
    const RECT& rect = found.description.DesktopCoordinates;
    // Windows places the primary display's top left corner at (0, 0), which is what an empty name
    // looks for.
    const bool matches =
        name.empty() ? rect.left == 0 && rect.top == 0 : name == found.description.DeviceName;
    if (found.description.AttachedToDesktop && matches) return found;
  }
}

}  // namespace

GpuDevice::GpuDevice(const std::wstring& monitorDevice) {
  ComPtr<IDXGIFactory1> factory;
  check_hr(CreateDXGIFactory1(IID_PPV_ARGS(&factory)), "DXGI factory");
  // open() sets device_, which ends the loop. Running out of adapters without a match throws
  // instead, so a constructed object has a device.
  for (UINT index = 0; !device_; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    const HRESULT result = factory->EnumAdapters1(index, &adapter);
    if (result == DXGI_ERROR_NOT_FOUND) throw NoActiveMonitor();
    check_hr(result, "Enumerate capture adapter");
    const auto found = find_attached_output(*adapter.Get(), monitorDevice,
                                            "Enumerate capture output", "Monitor description");
    if (found) open(*adapter.Get(), *found->output.Get(), found->description);
  }
}

void GpuDevice::open(IDXGIAdapter1& adapter, IDXGIOutput& output,
                     const DXGI_OUTPUT_DESC& description) {
  // Direct3D demands the UNKNOWN driver type when an adapter is given; HARDWARE would fail with
  // E_INVALIDARG.
  check_hr(D3D11CreateDevice(&adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                             D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                             nullptr, 0, D3D11_SDK_VERSION, &device_, nullptr, &context_),
           "D3D11 device");
  // Media Foundation uses the context from threads of its own, without contextLock.
  ComPtr<ID3D10Multithread> multithread;
  check_hr(device_.As(&multithread), "D3D multithread protection");
  multithread->SetMultithreadProtected(TRUE);

  check_hr(output.QueryInterface(IID_PPV_ARGS(&output_)), "Desktop output");
  outputDesc_ = description;
  // Set once here and not refreshed, because isSameDisplay() measures later finds against the
  // display that the device was opened for.
  identity_ = display_source_targets(description.DeviceName);
  DXGI_ADAPTER_DESC1 adapterDescription{};
  // A failure here does not end the construction; the vendor stays 0 and the name empty.
  if (SUCCEEDED(adapter.GetDesc1(&adapterDescription))) {
    vendorId_ = adapterDescription.VendorId;
    adapterName_ = wide_to_utf8(adapterDescription.Description);
  }
}

ComPtr<IDXGIOutput1> GpuDevice::output() const {
  const std::scoped_lock lock(outputMutex_);
  // The copy adds a reference, so the caller's output survives a swap in refreshOutput().
  return output_;
}

DXGI_OUTPUT_DESC GpuDevice::outputDesc() const {
  const std::scoped_lock lock(outputMutex_);
  return outputDesc_;
}

// DXGI_ERROR_ACCESS_LOST is not among these: it ends a desktop duplication, while the device goes
// on working.
bool is_device_loss(HRESULT result) {
  return result == DXGI_ERROR_DEVICE_REMOVED || result == DXGI_ERROR_DEVICE_HUNG ||
         result == DXGI_ERROR_DEVICE_RESET || result == DXGI_ERROR_DRIVER_INTERNAL_ERROR;
}

bool GpuDevice::lost() const { return is_device_loss(device_->GetDeviceRemovedReason()); }

HdrStatus GpuDevice::hdrStatus() const {
  HdrStatus status;
  ComPtr<IDXGIOutput6> colourOutput;
  DXGI_OUTPUT_DESC1 description{};
  // The order matters: GetDesc1() needs the interface from As(), and ColorSpace is filled by
  // GetDesc1(). A system without IDXGIOutput6 counts as not HDR.
  status.hdr = SUCCEEDED(output().As(&colourOutput)) &&
               SUCCEEDED(colourOutput->GetDesc1(&description)) &&
               description.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  if (status.hdr) {
    // An unreadable level keeps the default of 1000, which is 80 nits; 2500 would be 200 nits.
    status.whiteMilli = sdr_white_level(outputDesc().DeviceName).value_or(status.whiteMilli);
  }
  return status;
}

ComPtr<IDXGIOutput1> GpuDevice::findOutput() const {
  ComPtr<IDXGIAdapter> storedAdapter;
  // The adapter's LUID comes from the stored output, so the search stays on the adapter that
  // device_ belongs to. An output of another adapter would not fit this device.
  check_hr(output()->GetParent(IID_PPV_ARGS(&storedAdapter)), "Capture adapter");
  DXGI_ADAPTER_DESC adapterDescription{};
  check_hr(storedAdapter->GetDesc(&adapterDescription), "Capture adapter identity");

  // A factory keeps the outputs that there were when it was made.
  ComPtr<IDXGIFactory4> factory;
  check_hr(CreateDXGIFactory1(IID_PPV_ARGS(&factory)), "Updated DXGI factory");
  ComPtr<IDXGIAdapter1> adapter;
  const HRESULT result =
      factory->EnumAdapterByLuid(adapterDescription.AdapterLuid, IID_PPV_ARGS(&adapter));
  if (result == DXGI_ERROR_NOT_FOUND) return nullptr;
  check_hr(result, "Updated capture adapter");

  const auto found =
      find_attached_output(*adapter.Get(), outputDesc().DeviceName, "Enumerate updated display",
                           "Updated display description");
  // A display name such as DISPLAY1 can pass to another monitor, so a match by name is not enough.
  if (!found || !isSameDisplay(found->description)) return nullptr;
  ComPtr<IDXGIOutput1> updated;
  check_hr(found->output.As(&updated), "Updated desktop output");
  return updated;
}

bool GpuDevice::isSameDisplay(const DXGI_OUTPUT_DESC& found) const {
  // Without targets from the start there is nothing to compare, and the monitor handle has to
  // decide.
  if (identity_.targets.empty()) return found.Monitor == outputDesc().Monitor;
  bool denied = false;
  const DisplaySourceTargets current = display_source_targets(found.DeviceName, &denied);
  // A lock or a secure desktop hides the configuration, not the display.
  if (denied) return found.Monitor == outputDesc().Monitor;
  // Equal targets are accepted even if the monitor handle has changed, as it can after a change of
  // display configuration.
  return current.available && current == identity_;
}

void GpuDevice::refreshOutput() {
  ComPtr<IDXGIOutput1> updated = findOutput();
  if (!updated) throw DuplicationChanged(capture_text::kLostDisplay);
  DXGI_OUTPUT_DESC description{};
  check_hr(updated->GetDesc(&description), "Updated display description");
  const auto rect = current_display_rect(description.DeviceName);
  if (!rect) throw DuplicationChanged(capture_text::kLostSurface);
  // The rectangle is replaced by the one just looked up, and the rest of the description comes
  // from DXGI.
  description.DesktopCoordinates = *rect;

  // Everything that can throw comes before the lock, so a failure leaves the old output and
  // description together. The mutex is not recursive, so output() and outputDesc() must not be
  // called from here on. The lock is destroyed before `updated`, which means that the old output
  // is released after the mutex is free.
  const std::scoped_lock lock(outputMutex_);
  output_.Swap(updated);
  outputDesc_ = description;
}

bool GpuDevice::probeDesktopFrame() const {
  if (!has_present_monitor(outputDesc().DeviceName)) return false;
  const ComPtr<IDXGIOutput1> current = findOutput();
  if (!current) return false;
  // The probe takes Windows Graphics Capture when the policy gives a reason or the display is in
  // HDR, and desktop duplication otherwise.
  if (capture_policy_reason({}) != CapturePolicyReason::none || hdrStatus().hdr) {
    return probeGraphicsCapture();
  }
  return probeDuplication(*current.Get());
}

bool GpuDevice::probeGraphicsCapture() const {
  const DXGI_OUTPUT_DESC description = outputDesc();
  const auto monitor = find_monitor(description.DeviceName);
  // A different handle means that the stored description is out of date, and the capture below
  // would be asked for another monitor than the one looked up.
  if (!monitor || monitor->handle != description.Monitor) throw NoActiveMonitor();

  // The stop source is both signal and answer: the first new frame requests the stop, which makes
  // capture_monitor_frames() return. Without a frame that call throws once its first-frame timeout
  // has passed.
  std::stop_source arrival;
  const auto onFrame = [&](ComPtr<ID3D11Texture2D>& texture, bool isNew) {
    if (texture && isNew) {
      arrival.request_stop();
    } else {
      // The sink sets the pace of the polling.
      Sleep(kProbePollMs);
    }
  };
  try {
    capture_monitor_frames(*this, {.monitor = monitor->handle,
                                   .size = {width_of(monitor->rect), height_of(monitor->rect)},
                                   .stop = arrival.get_token(),
                                   .onFrame = onFrame});
  } catch (const MonitorCaptureUnavailable&) {
    // A lost device can be what made capture unavailable, so it is reported in preference.
    require(!lost(), capture_text::kDeviceReset);
    throw;
  }
  return arrival.stop_requested();
}

bool GpuDevice::probeDuplication(IDXGIOutput1& output) const {
  ComPtr<IDXGIOutputDuplication> duplication;
  ComPtr<IDXGIResource> resource;
  DXGI_OUTDUPL_FRAME_INFO info{};
  HRESULT result = output.DuplicateOutput(device(), &duplication);
  if (SUCCEEDED(result)) result = duplication->AcquireNextFrame(kProbeTimeoutMs, &info, &resource);
  // A LastPresentTime of 0 means that just the pointer changed, with no new desktop picture, and
  // does not count as a frame.
  const bool arrived = SUCCEEDED(result) && resource && info.LastPresentTime.QuadPart != 0;
  // The reference to the desktop picture is given up before the frame goes back to the
  // duplication.
  resource.Reset();
  if (SUCCEEDED(result)) duplication->ReleaseFrame();

  require(!lost(), capture_text::kDeviceReset);
  // These four results mean that no frame can be had at present and give false. Others go to
  // check_hr(), which throws on a failure.
  if (result != DXGI_ERROR_UNSUPPORTED && result != DXGI_ERROR_NOT_CURRENTLY_AVAILABLE &&
      result != DXGI_ERROR_ACCESS_LOST && result != DXGI_ERROR_WAIT_TIMEOUT) {
    check_hr(result, "Probe current desktop");
  }
  return arrived;
}

ComPtr<ID3D11Texture2D> create_texture(const GpuDevice& gpu, PixelSize size, DXGI_FORMAT format,
                                       std::string_view step, UINT bindFlags) {
  const D3D11_TEXTURE2D_DESC description{.Width = static_cast<UINT>(size.width),
                                         .Height = static_cast<UINT>(size.height),
                                         .MipLevels = 1,
                                         .ArraySize = 1,
                                         .Format = format,
                                         .SampleDesc = {.Count = 1},
                                         .Usage = D3D11_USAGE_DEFAULT,
                                         .BindFlags = bindFlags};
  ComPtr<ID3D11Texture2D> texture;
  // No initial data is passed, so the contents are undefined until something is drawn or copied
  // in.
  check_hr(gpu.device()->CreateTexture2D(&description, nullptr, &texture), step);
  return texture;
}

}  // namespace pelmar
