// Windows.Graphics.Capture of the simulated screen.
// Setting "graphics-capture": "unsupported", "silent" for no frames, "frozen" for none after the
// first, or "with-cursor" for a Windows that cannot leave the pointer out.
// Event "graphics-capture": a session started, with its "format". The item has the monitor's size
// as the display configuration gives it (screen.h).
#include <windows.h>

#include <roapi.h>
#include <winstring.h>

#include <array>
#include <bit>
#include <cmath>

#include "capture/graphics_capture_abi.h"
#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

// Simulates the Windows Runtime capture classes over the rig's screen. The replaced
// RoGetActivationFactory hands out factories; these make an item for a monitor and a frame pool
// for a wrapped device, and the pool makes the session. Once the session has started, the program
// polls TryGetNextFrame, which reads the screen, writes it into a free buffer and returns a frame
// that shares that buffer. Closing the frame gives the buffer back. The pool reads the session's
// state and the item's size at each poll, so a stop or a change of the monitor shows at the next
// one.
__CRT_UUID_DECL(pelmar::winrt::IDirect3D11CaptureFrame, 0xfa50c623, 0x38da, 0x4b32, 0xac, 0xf3,
                0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e)
__CRT_UUID_DECL(pelmar::winrt::IDirect3D11CaptureFramePool, 0x24eb6d22, 0x1975, 0x422e, 0x82, 0xe7,
                0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24)

namespace stand_in {
namespace {

using namespace pelmar::winrt;

// The answer of a closed session, frame or pool, and of a session that is started twice.
constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);

bool mode_is(const char* mode) { return setting("graphics-capture") == mode; }

// The first interface in the list has to be IInspectable or derive from it, since isBaseOfFirst
// answers for IInspectable on its behalf. The three methods of IInspectable itself are not
// offered.
template <typename... Interfaces>
class RuntimeObject : public ComObject<Interfaces...> {
 public:
  HRESULT WINAPI GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  bool isBaseOfFirst(REFIID id) const override { return id == __uuidof(IInspectable); }
};

// A device or a surface.
template <typename Interface>
class Wrapper : public RuntimeObject<Interface, IDirect3DDxgiInterfaceAccess> {
 public:
  explicit Wrapper(IUnknown* inner) : inner_(inner) {}
  // Passes the query to the wrapped object, so a wrapped DXGI device can give its ID3D11Device.
  // The wrapper's own QueryInterface does not lead there.
  HRESULT WINAPI GetInterface(REFIID id, void** object) override {
    return inner_->QueryInterface(id, object);
  }

 private:
  ComPtr<IUnknown> inner_;
};

class Item : public RuntimeObject<IGraphicsCaptureItem> {
 public:
  explicit Item(HMONITOR monitor) : monitor_(monitor) {}

  // Asked anew each time and not stored, so that a changed mode or position shows in the next size
  // or frame.
  RECT rect() const {
    MONITORINFO info{.cbSize = sizeof info};
    GetMonitorInfoW(monitor_, &info);
    return as_configured(info.rcMonitor);
  }

  void close() {
    // The handler is taken out before it is called, so it runs once however often the pool finds
    // the monitor gone. The temporary reference keeps it alive even if it calls remove_Closed from
    // inside.
    if (handler_) std::exchange(handler_, nullptr)->Invoke(this, nullptr);
  }

  HRESULT WINAPI get_DisplayName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT WINAPI get_Size(SizeInt32* size) override {
    const RECT area = rect();
    *size = {area.right - area.left, area.bottom - area.top};
    return S_OK;
  }
  HRESULT WINAPI add_Closed(IItemClosedHandler* handler, EventRegistrationToken* token) override {
    ComPtr<IAgileObject> agile;
    // The pool is free-threaded, so the event may come on a thread other than the one that
    // registered. Only an agile handler allows that without marshalling.
    if (FAILED(handler->QueryInterface(IID_PPV_ARGS(&agile)))) {
      return refuse(E_NOINTERFACE, "A Closed handler that cannot be called on another thread");
    }
    // There is room for one handler: a second replaces the first. The token is therefore a
    // constant, and remove_Closed does not look at it.
    handler_ = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT WINAPI remove_Closed(EventRegistrationToken) override {
    handler_.Reset();
    return S_OK;
  }

 private:
  HMONITOR monitor_;
  ComPtr<IItemClosedHandler> handler_;
};

class Session : public RuntimeObject<IGraphicsCaptureSession, IGraphicsCaptureSession2, IClosable> {
 public:
  explicit Session(DXGI_FORMAT format) : format_(format) {}

  // Closing is final, because nothing sets closed_ back.
  bool isRunning() const { return started_ && !closed_; }

  HRESULT WINAPI StartCapture() override {
    // A closed session is refused before started_ is touched. A second start is refused too, but
    // the session goes on running.
    if (closed_ || std::exchange(started_, true)) {
      return refuse(kClosed, "StartCapture on a closed or running session");
    }
    report("graphics-capture", {{"format", format_}});
    return S_OK;
  }
  HRESULT WINAPI get_IsCursorCaptureEnabled(boolean* enabled) override {
    *enabled = cursor_;
    return S_OK;
  }
  HRESULT WINAPI put_IsCursorCaptureEnabled(boolean enabled) override {
    // With "with-cursor" the call succeeds and the pointer stays on. A program learns of it only
    // by reading the property back.
    cursor_ = enabled || mode_is("with-cursor");
    return S_OK;
  }
  HRESULT WINAPI Close() override {
    closed_ = true;
    return S_OK;
  }

 private:
  DXGI_FORMAT format_;
  bool cursor_ = true;
  bool started_ = false;
  bool closed_ = false;
};

// One of the pool's buffers, which is taken for as long as a frame shares it.
using Buffer = std::shared_ptr<ComPtr<ID3D11Texture2D>>;

// Holds one share of a pool buffer. The pool sees the buffer as taken until Close or the frame's
// end drops that share.
class Frame : public RuntimeObject<IDirect3D11CaptureFrame, IClosable> {
 public:
  Frame(Buffer buffer, SizeInt32 size) : buffer_(std::move(buffer)), size_(size) {}

  HRESULT WINAPI get_Surface(IInspectable** surface) override {
    if (!buffer_) return refuse(kClosed, "The surface of a closed capture frame");
    // The wrapper refers to the texture, not to the shared buffer. A surface kept after its frame
    // is closed does not hold the buffer back, and the pool may write the next picture into it.
    return hand_out(make<Wrapper<IInspectable>>(buffer_->Get()), surface);
  }
  HRESULT WINAPI get_SystemRelativeTime(INT64*) override { return E_NOTIMPL; }
  // The monitor's size when the frame was made, which can differ from the texture's. A program
  // notices by it that its pool no longer fits.
  HRESULT WINAPI get_ContentSize(SizeInt32* size) override {
    *size = size_;
    return S_OK;
  }
  HRESULT WINAPI Close() override {
    // Lets the use count fall back to 1, by which TryGetNextFrame knows a free buffer. A second
    // Close does nothing.
    buffer_.reset();
    return S_OK;
  }

 private:
  Buffer buffer_;
  SizeInt32 size_;
};

// For a value that is zero or a normal positive half.
std::uint64_t to_half(float value) {
  // A float has 23 bits of mantissa and a half 10, so 13 are dropped, after adding half of the
  // last bit kept to round. The exponent's bias goes from 127 to 15, hence the 112. For 1.0,
  // 0x3F800000 becomes 0x1FC00, less 0x1C000 gives 0x3C00. Zero is apart because the subtraction
  // would wrap.
  return value == 0 ? 0 : ((std::bit_cast<std::uint32_t>(value) + 0x1000) >> 13) - (112 << 10);
}

// As the compositor lays an sRGB desktop into scRGB.
std::vector<std::uint64_t> to_linear(const Picture& picture, float white) {
  // There are only 256 levels in a channel, so the power is computed once for each and not for
  // each pixel.
  std::array<std::uint64_t, 256> halves{};
  for (std::size_t level = 0; level < halves.size(); ++level) {
    const float value = static_cast<float>(level) / 255;
    // The sRGB curve is linear up to 0.04045, which covers levels 0 to 10, and a power above.
    // Level 255 gives 1.0, so with a white of 2.5 it becomes 2.5, or 0x4100.
    halves[level] = to_half(
        white * (value <= 0.04045F ? value / 12.92F : std::pow((value + 0.055F) / 1.055F, 2.4F)));
  }
  std::vector<std::uint64_t> pixels;
  pixels.reserve(picture.pixels.size());
  for (const std::uint32_t pixel : picture.pixels) {
    // Red comes from bits 16 to 23 of a BGRA pixel but goes lowest in the FP16 one, and alpha is
    // always 1. The table has 64-bit entries so that the shifts by 32 lose nothing. White at 1.0
    // gives 0x3C003C003C003C00.
    pixels.push_back(halves[(pixel >> 16) & 0xFF] | halves[(pixel >> 8) & 0xFF] << 16 |
                     halves[pixel & 0xFF] << 32 | to_half(1) << 48);
  }
  return pixels;
}

class FramePool : public RuntimeObject<IDirect3D11CaptureFramePool, IClosable> {
 public:
  FramePool(ComPtr<ID3D11Device> device, DXGI_FORMAT format, int buffers, SizeInt32 size)
      : device_(std::move(device)), format_(format), size_(size) {
    // The textures are made once. A program that keeps as many frames open as there are buffers
    // gets no more until it closes one.
    while (std::ssize(buffers_) < buffers) {
      buffers_.push_back(std::make_shared<ComPtr<ID3D11Texture2D>>(
          make_texture(device_.Get(), size.width, size.height, format)));
    }
  }

  // S_OK with a null frame means that there is nothing new, and the caller should poll again.
  // Errors are left for a closed pool and a lost device.
  HRESULT WINAPI TryGetNextFrame(IDirect3D11CaptureFrame** frame) override {
    *frame = nullptr;
    if (buffers_.empty()) return refuse(kClosed, "A frame from a closed pool");
    if (is_lost(device_.Get())) return DXGI_ERROR_DEVICE_REMOVED;
    // Past this point item_ is set as well, because CreateCaptureSession sets both together.
    if (!session_ || !session_->isRunning()) return S_OK;
    const Display display = Display::current();
    // A detached monitor ends the item: its Closed handler runs on the polling thread, and no
    // frame comes.
    if (!display.attached) return item_->close(), S_OK;
    const auto buffer =
        std::ranges::find_if(buffers_, [](const Buffer& each) { return each.use_count() == 1; });
    // shown_ has a width only after a first frame, so "frozen" lets exactly that one through.
    if (buffer == buffers_.end() || mode_is("silent") || (shown_.width != 0 && mode_is("frozen"))) {
      return S_OK;
    }

    // The buffers keep their size when the monitor changes its own.
    const RECT area = item_->rect();
    const SizeInt32 content{area.right - area.left, area.bottom - area.top};
    // The area has the pool's size, from the monitor's top left corner. A pool of 1920x1080 on a
    // monitor now at 2560x1440 gets a cropped picture and a content size of 2560x1440.
    Picture picture =
        read_screen({area.left, area.top, area.left + size_.width, area.top + size_.height});
    // An unchanged screen gives no frame. While the sizes differ, frames keep coming even without
    // a change, so that the program cannot miss the new size.
    if (picture == shown_ && content.width == size_.width && content.height == size_.height) {
      return S_OK;
    }
    shown_ = std::move(picture);
    if (format_ == DXGI_FORMAT_R16G16B16A16_FLOAT) {
      // Without HDR, desktop white is 1.0. With it, whiteMilli counts thousandths, so 2500 puts
      // white at 2.5.
      const float white = display.hdr ? static_cast<float>(display.whiteMilli) / 1000 : 1;
      // A pixel is four halves, 8 bytes. The temporary vector lives until the end of the
      // statement, so its data outlasts the write.
      write_texture((*buffer)->Get(), to_linear(shown_, white).data(), shown_.width * 8);
    } else {
      write_texture((*buffer)->Get(), shown_.pixels.data(), shown_.width * 4);
    }
    return hand_out(make<Frame>(*buffer, content), frame);
  }

  HRESULT WINAPI CreateCaptureSession(IGraphicsCaptureItem* item,
                                      IGraphicsCaptureSession** session) override {
    if (!item || session_) return refuse(E_INVALIDARG, "A second session, or one without an item");
    // The cast relies on the item being one that CreateForMonitor made.
    item_ = static_cast<Item*>(item);
    session_ = make<Session>(format_);
    return hand_out(session_, session);
  }

  HRESULT WINAPI Close() override {
    // An empty list is the mark of a closed pool, which works because CreateFreeThreaded demands
    // at least one buffer. Frames still open keep their own shares.
    buffers_.clear();
    return S_OK;
  }
  HRESULT WINAPI Recreate(IDirect3DDevice*, DXGI_FORMAT, INT32, SizeInt32) override {
    // A program that wants another size has to create a new pool.
    return E_NOTIMPL;
  }
  HRESULT WINAPI add_FrameArrived(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT WINAPI remove_FrameArrived(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  const ComPtr<ID3D11Device> device_;
  const DXGI_FORMAT format_;
  const SizeInt32 size_;
  std::vector<Buffer> buffers_;
  ComPtr<Item> item_;
  ComPtr<Session> session_;
  Picture shown_;
};

struct SessionFactory : RuntimeObject<IGraphicsCaptureSessionStatics> {
  HRESULT WINAPI IsSupported(boolean* supported) override {
    *supported = !mode_is("unsupported");
    return S_OK;
  }
};

struct ItemFactory : ComObject<IGraphicsCaptureItemInterop> {
  HRESULT WINAPI CreateForWindow(HWND, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT WINAPI CreateForMonitor(HMONITOR monitor, REFIID id, void** item) override {
    MONITORINFO info{.cbSize = sizeof info};
    if (!GetMonitorInfoW(monitor, &info) || !Display::current().attached) return E_INVALIDARG;
    // The temporary's reference ends with the statement, so the caller owns the one from
    // QueryInterface. If the interface is not there, the item goes at once.
    return make<Item>(monitor)->QueryInterface(id, item);
  }
};

struct PoolFactory : RuntimeObject<IDirect3D11CaptureFramePoolStatics2> {
  HRESULT WINAPI CreateFreeThreaded(IDirect3DDevice* wrapped, DXGI_FORMAT format, INT32 buffers,
                                    SizeInt32 size, IDirect3D11CaptureFramePool** pool) override {
    if (!wrapped || buffers < 1 || size.width < 1 || size.height < 1 ||
        (format != DXGI_FORMAT_B8G8R8A8_UNORM && format != DXGI_FORMAT_R16G16B16A16_FLOAT)) {
      return refuse(E_INVALIDARG, "A frame pool with a bad device, format, count or size");
    }
    ComPtr<ID3D11Device> device;
    // Undoes wrap_device, so the pointer must come from there.
    static_cast<Wrapper<IDirect3DDevice>*>(wrapped)->GetInterface(IID_PPV_ARGS(&device));
    return hand_out(make<FramePool>(device, format, buffers, size), pool);
  }
};

// What the import gave before. While it is null, other class names go to combase directly.
decltype(RoGetActivationFactory)* otherFactories;

HRESULT WINAPI get_activation_factory(HSTRING className, REFIID id, void** factory) {
  std::wstring_view name =
      WINE_FUNCTION("combase.dll", WindowsGetStringRawBuffer)(className, nullptr);
  constexpr std::wstring_view kNamespace = L"Windows.Graphics.Capture.";
  if (!name.starts_with(kNamespace)) {
    return (otherFactories ? otherFactories : WINE_FUNCTION("combase.dll", RoGetActivationFactory))(
        className, id, factory);
  }
  APTTYPE apartment{};
  APTTYPEQUALIFIER qualifier{};
  // Fails on a thread that has not initialized COM, where no runtime class could be activated.
  if (FAILED(CoGetApartmentType(&apartment, &qualifier))) {
    return refuse(CO_E_NOTINITIALIZED, "A runtime class outside an apartment");
  }
  name.remove_prefix(kNamespace.size());
  // The factories keep no state, so each request can have a new one.
  if (name == L"GraphicsCaptureSession") return make<SessionFactory>()->QueryInterface(id, factory);
  if (name == L"GraphicsCaptureItem") return make<ItemFactory>()->QueryInterface(id, factory);
  if (name == L"Direct3D11CaptureFramePool")
    return make<PoolFactory>()->QueryInterface(id, factory);
  return REGDB_E_CLASSNOTREG;
}

HRESULT WINAPI wrap_device(IDXGIDevice* device, IInspectable** wrapped) {
  return hand_out(make<Wrapper<IDirect3DDevice>>(device), wrapped);
}

void install() {
  otherFactories = replace_import("RoGetActivationFactory", get_activation_factory);
  replace_import("CreateDirect3D11DeviceFromDXGIDevice", wrap_device);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
