/*
 * Runs one Windows Graphics Capture session on the calling thread and hands the caller a private
 * copy of the monitor's picture after each poll. capture_monitor_frames() brings up the runtime,
 * and MonitorCapture then builds the item, the frame pool and the session in that order, since
 * each needs the one before. Failed runtime calls travel as RuntimeFailure, and the stages note
 * themselves in fault_ as they go. From the two the outer function reports the fault and chooses
 * between MonitorCaptureUnavailable and a plain Windows error.
 */
#include "capture/graphics_capture.h"

#include <roapi.h>
#include <winstring.h>

#include <atomic>

#include "base/check.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "capture/graphics_capture_abi.h"

namespace pelmar {
namespace {

constexpr Seconds kFirstFrameTimeout{5};
constexpr int kPoolBuffers = 2;
constexpr char kStep[] = "Desktop capture recovery";

// A failed call into the runtime. What it means depends on the stage that the capture had reached.
struct RuntimeFailure {
  HRESULT result;
};

void check_runtime(HRESULT result) {
  if (FAILED(result)) throw RuntimeFailure{result};
}

// The first group counts at any stage, the second just while the item is made. E_INVALIDARG from
// CreateForMonitor() thus means unavailable, while the same code from StartCapture() becomes a
// WindowsOperationError.
bool means_unavailable(HRESULT result, CaptureStep step) {
  if (result == DXGI_ERROR_NOT_FOUND || result == DXGI_ERROR_UNSUPPORTED ||
      result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    return true;
  }
  return step == CaptureStep::captureItem &&
         (result == REGDB_E_CLASSNOTREG || result == E_NOTIMPL || result == E_NOINTERFACE ||
          result == E_INVALIDARG);
}

template <typename Interface>
ComPtr<Interface> activation_factory(std::wstring_view className) {
  HSTRING_HEADER header;
  HSTRING name = nullptr;
  // A string reference borrows the characters and needs no deletion, but they must end in a null,
  // as the literals passed here do.
  check_runtime(WindowsCreateStringReference(
      className.data(), static_cast<UINT32>(className.size()), &header, &name));
  ComPtr<Interface> factory;
  check_runtime(RoGetActivationFactory(name, IID_PPV_ARGS(&factory)));
  return factory;
}

// Accepts null and ignores failures, which lets the destructor use it after a capture that was
// half built. Close() frees the resources at once, even if references remain.
void close_quietly(IUnknown* object) {
  ComPtr<winrt::IClosable> closable;
  if (object && SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(&closable)))) closable->Close();
}

ComPtr<winrt::IDirect3DDevice> wrap_device(ID3D11Device& device) {
  // The function is looked up at run time; where it is absent, the code thrown below counts as
  // unavailable at any stage.
  const auto wrap = find_function<HRESULT WINAPI(IDXGIDevice*, IInspectable**)>(
      GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice");
  if (!wrap) throw RuntimeFailure{DXGI_ERROR_UNSUPPORTED};
  ComPtr<IDXGIDevice> dxgiDevice;
  check_runtime(device.QueryInterface(IID_PPV_ARGS(&dxgiDevice)));
  ComPtr<IInspectable> object;
  check_runtime(wrap(dxgiDevice.Get(), &object));
  ComPtr<winrt::IDirect3DDevice> wrapped;
  check_runtime(object.As(&wrapped));
  return wrapped;
}

// Notes that the monitor went away. Windows calls it on any thread.
class ClosedFlag final : public winrt::IItemClosedHandler {
 public:
  bool isSet() const { return closed_; }

  HRESULT WINAPI Invoke(IInspectable*, IInspectable*) override {
    closed_ = true;
    return S_OK;
  }

  HRESULT WINAPI QueryInterface(REFIID id, void** object) override {
    // IAgileObject tells COM that the handler may be called directly from any apartment, without a
    // proxy.
    const bool known = id == __uuidof(IUnknown) || id == __uuidof(IAgileObject) ||
                       id == __uuidof(winrt::IItemClosedHandler);
    *object = known ? this : nullptr;
    if (known) AddRef();
    return known ? S_OK : E_NOINTERFACE;
  }

  ULONG WINAPI AddRef() override { return ++references_; }

  ULONG WINAPI Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at zero, so the first owner has to add a reference. Atomic because Windows may hold and
  // release the handler on other threads.
  std::atomic<ULONG> references_ = 0;
  std::atomic<bool> closed_ = false;
};

// One capture session from its start to its end. The calling thread's.
class MonitorCapture {
 public:
  MonitorCapture(const GpuDevice& gpu, const MonitorCaptureRequest& request)
      : gpu_(gpu),
        request_(request),
        format_(request.hdr ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM) {}

  // The session is closed before the pool that feeds it. The token is there only if the handler
  // was registered, and then item_ is set as well.
  ~MonitorCapture() {
    close_quietly(session_.Get());
    close_quietly(pool_.Get());
    if (closedToken_) item_->remove_Closed(*closedToken_);
  }

  // The stage that it has reached and the last sizes that it saw.
  const CaptureFault& fault() const { return fault_; }

  void run() {
    createItem();
    createSession();
    if (request_.stop.stop_requested()) return;
    require(is_expected_input_desktop(), capture_text::kSecureDesktop);

    fault_.step = CaptureStep::startCapture;
    // Set before the start, so that the first frame already follows the setting.
    const bool pointerDrawn = !hidePointer();
    check_runtime(session_->StartCapture());
    if (request_.onCursor) request_.onCursor(pointerDrawn);

    const TimePoint firstFrameDeadline = monotonic_now() + kFirstFrameTimeout;
    while (!request_.stop.stop_requested()) poll(firstFrameDeadline);
  }

 private:
  void createItem() {
    boolean supported = false;
    check_runtime(activation_factory<winrt::IGraphicsCaptureSessionStatics>(
                      L"Windows.Graphics.Capture.GraphicsCaptureSession")
                      ->IsSupported(&supported));
    if (!supported) throw MonitorCaptureUnavailable(capture_text::kUnavailable);

    check_runtime(activation_factory<winrt::IGraphicsCaptureItemInterop>(
                      L"Windows.Graphics.Capture.GraphicsCaptureItem")
                      ->CreateForMonitor(request_.monitor, IID_PPV_ARGS(&item_)));
    EventRegistrationToken token{};
    check_runtime(item_->add_Closed(closed_.Get(), &token));
    // Stored after the registration succeeded, so the destructor never removes a handler that was
    // not added.
    closedToken_ = token;
    winrt::SizeInt32 size{};
    check_runtime(item_->get_Size(&size));
    requireCapturedSize(size);
  }

  void createSession() {
    fault_.step = CaptureStep::captureSession;
    device_ = wrap_device(*gpu_.device());
    // A free-threaded pool needs no dispatcher queue on this thread, which suits the polling in
    // takeFrame().
    check_runtime(activation_factory<winrt::IDirect3D11CaptureFramePoolStatics2>(
                      L"Windows.Graphics.Capture.Direct3D11CaptureFramePool")
                      ->CreateFreeThreaded(device_.Get(), format_, kPoolBuffers,
                                           {request_.size.width, request_.size.height}, &pool_));
    check_runtime(pool_->CreateCaptureSession(item_.Get(), &session_));
  }

  // The setting is read back, and true means that the pointer is confirmed to be off. A Windows
  // version without this interface gives false, and onCursor hears that the pointer is drawn.
  bool hidePointer() {
    ComPtr<winrt::IGraphicsCaptureSession2> settings;
    boolean enabled = true;
    return SUCCEEDED(session_.As(&settings)) &&
           SUCCEEDED(settings->put_IsCursorCaptureEnabled(false)) &&
           SUCCEEDED(settings->get_IsCursorCaptureEnabled(&enabled)) && !enabled;
  }

  void poll(TimePoint firstFrameDeadline) {
    // Checked ahead of takeFrame(), so that no frame is taken or passed on once this check sees a
    // secure desktop or the prompt.
    if (!is_expected_input_desktop() || (request_.promptVisible && request_.promptVisible())) {
      throw SecureDesktopActive();
    }
    if (closed_->isSet()) throw MonitorCaptureUnavailable(capture_text::kLostDisplay);

    const bool isNew = takeFrame();
    // The deadline is tested after the poll, so a frame that comes at the last moment still
    // counts. copy_ is empty until the first frame has been copied.
    if (!copy_ && monotonic_now() >= firstFrameDeadline) {
      fault_.step = CaptureStep::firstFrameTimeout;
      throw MonitorCaptureUnavailable(capture_text::kNoFrames);
    }
    if (copy_ && request_.stalled && request_.stalled(isNew)) {
      fault_.step = CaptureStep::graphicsCaptureStall;
      throw MonitorCaptureStalled();
    }
    // Without a new frame the previous copy goes out again with isNew false. The callback may
    // exchange copy_, so the next poll may write into a different texture.
    request_.onFrame(copy_, isNew);
  }

  bool takeFrame() {
    fault_.step = CaptureStep::pollFrame;
    ComPtr<winrt::IDirect3D11CaptureFrame> frame;
    check_runtime(pool_->TryGetNextFrame(&frame));
    // An empty pool is no error: the call succeeds and leaves the frame null.
    if (!frame) return false;
    // An open frame keeps one of the pool's two buffers.
    const ScopeExit closeFrame([&] { close_quietly(frame.Get()); });
    winrt::SizeInt32 size{};
    check_runtime(frame->get_ContentSize(&size));
    requireCapturedSize(size);

    fault_.step = CaptureStep::copyFrame;
    ComPtr<IInspectable> surface;
    check_runtime(frame->get_Surface(&surface));
    ComPtr<winrt::IDirect3DDxgiInterfaceAccess> access;
    check_runtime(surface.As(&access));
    ComPtr<ID3D11Texture2D> texture;
    check_runtime(access->GetInterface(IID_PPV_ARGS(&texture)));
    copy(*texture.Get());
    return true;
  }

  void copy(ID3D11Texture2D& texture) {
    D3D11_TEXTURE2D_DESC found{};
    texture.GetDesc(&found);
    fault_.width = found.Width;
    fault_.height = found.Height;
    fault_.format = found.Format;
    // The box takes the top left part of the requested size, as the pool's texture may be larger.
    // Its back must be 1, because a box without depth copies nothing.
    const D3D11_BOX box{.right = static_cast<UINT>(request_.size.width),
                        .bottom = static_cast<UINT>(request_.size.height),
                        .back = 1};
    require(found.Format == format_ && found.Width >= box.right && found.Height >= box.bottom,
            "Desktop capture recovery returned an incompatible texture");
    try {
      if (!copy_) copy_ = create_texture(gpu_, request_.size, format_, kStep);
    } catch (const WindowsOperationError& error) {
      // Turned into a RuntimeFailure so that the report carries the real code; as a std::exception
      // it would be reported with S_OK.
      throw RuntimeFailure{static_cast<HRESULT>(error.code())};
    }
    const std::scoped_lock lock(gpu_.contextLock());
    // CopyResource() would demand equal dimensions, which the check above does not.
    gpu_.context()->CopySubresourceRegion(copy_.Get(), 0, 0, 0, 0, &texture, 0, &box);
  }

  void requireCapturedSize(winrt::SizeInt32 size) {
    // Noted before the check, so that a fault report shows the size that did not match.
    fault_.width = size.width;
    fault_.height = size.height;
    require(PixelSize{size.width, size.height} == request_.size, capture_text::kNewGeometry);
  }

  const GpuDevice& gpu_;
  const MonitorCaptureRequest& request_;
  const DXGI_FORMAT format_;
  CaptureFault fault_{.step = CaptureStep::captureItem};
  const ComPtr<ClosedFlag> closed_{new ClosedFlag};
  ComPtr<winrt::IGraphicsCaptureItem> item_;
  std::optional<EventRegistrationToken> closedToken_;
  ComPtr<winrt::IDirect3DDevice> device_;
  ComPtr<winrt::IDirect3D11CaptureFramePool> pool_;
  ComPtr<winrt::IGraphicsCaptureSession> session_;
  ComPtr<ID3D11Texture2D> copy_;
};

}  // namespace

void capture_monitor_frames(const GpuDevice& gpu, const MonitorCaptureRequest& request) {
  const auto report = [&](CaptureFault fault, HRESULT result) {
    fault.hr = result;
    if (request.onFault) request.onFault(fault);
  };
  // Fails with RPC_E_CHANGED_MODE on a thread that is already in a single-threaded apartment.
  // S_FALSE, for a thread initialized before, is a success and still needs its own
  // RoUninitialize().
  const HRESULT initialized = RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(initialized)) report({.step = CaptureStep::captureItem}, initialized);
  check_hr(initialized, kStep);
  const ScopeExit uninitialize(RoUninitialize);

  // Declared after `uninitialize` and therefore destroyed before it, while the runtime is still up
  // for the closing calls.
  MonitorCapture capture(gpu, request);
  try {
    capture.run();
  } catch (const RuntimeFailure& failure) {
    report(capture.fault(), failure.result);
    if (means_unavailable(failure.result, capture.fault().step)) {
      throw MonitorCaptureUnavailable(capture_text::kUnavailable);
    }
    throw WindowsOperationError(failure.result, kStep);
  } catch (const std::exception&) {
    report(capture.fault(), S_OK);
    throw;
  }
}

}  // namespace pelmar
