// Desktop duplication of the simulated screen, and what DXGI says about the display.
// Setting "duplication": "unsupported" (refused for good), "unavailable", "denied", or "frozen"
// for one that gives its first frame and no more; "duplication-without-console" (below). Faults
// "duplication-access-lost", "duplication-wrong-size".
// Event "duplication": one was opened.
// learn.microsoft.com/en-us/windows/win32/api/dxgi1_2/nf-dxgi1_2-idxgioutput1-duplicateoutput:
// "If DuplicateOutput fails with DXGI_ERROR_UNSUPPORTED, the application can wait for system
// notification of desktop switches and mode changes and then call DuplicateOutput again". Whether
// and for how long a display refuses after a change of mode, no page says: that is the setting
// "mode-change" (screen.h), off unless set, under which DuplicateOutput answers
// DXGI_ERROR_UNSUPPORTED or gives a duplication of the old mode, lost once the new mode shows.
// Setting "console-session" to another session makes it answer DXGI_ERROR_SESSION_DISCONNECTED,
// "if DuplicateOutput failed because the session is currently disconnected" (same page). Event
// "duplication-refused" {"hr"} for each refusal of these, and of "unsupported". The output's
// desktop rectangle lags with the display configuration (screen.h).
#include <windows.h>

#include <dxgi1_6.h>

#include <atomic>
#include <optional>

#include "rig/windows/stand_in/console.h"
#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/graphics/screen.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

std::atomic<int> openDuplications = 0;

HRESULT refusal(HRESULT result) {
  report("duplication-refused", {{"hr", static_cast<std::uint32_t>(result)}});
  return result;
}

DXGI_MODE_ROTATION rotation_of(const Display& display) {
  return static_cast<DXGI_MODE_ROTATION>(DXGI_MODE_ROTATION_IDENTITY + display.rotation / 90);
}

RECT desktop_rect(IDXGIOutput* output) {
  DXGI_OUTPUT_DESC description{};
  output->GetDesc(&description);
  return description.DesktopCoordinates;
}

Picture turn_anticlockwise(const Picture& picture) {
  Picture turned{picture.height, picture.width, picture.pixels};
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      turned.pixels[(picture.width - 1 - x) * turned.width + y] =
          picture.pixels[y * picture.width + x];
    }
  }
  return turned;
}

// For one thread at a time, as on Windows.
class Duplication : public ComObject<IDXGIOutputDuplication> {
 public:
  Duplication(IDXGIOutput* output, ComPtr<ID3D11Device> device, std::optional<SIZE> oldMode)
      : output_(output),
        device_(std::move(device)),
        rect_(desktop_rect(output)),
        oldMode_(oldMode) {
    ++openDuplications;
  }
  ~Duplication() override { lose(); }

  void WINAPI GetDesc(DXGI_OUTDUPL_DESC* description) override {
    UINT width = oldMode_ ? oldMode_->cx : rect_.right - rect_.left;
    UINT height = oldMode_ ? oldMode_->cy : rect_.bottom - rect_.top;
    if (display_.rotation % 180 != 0) std::swap(width, height);
    *description = {{width, height, {60, 1}, DXGI_FORMAT_B8G8R8A8_UNORM}, rotation_of(display_)};
  }

  HRESULT WINAPI AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info,
                                  IDXGIResource** resource) override {
    if (acquired_) return refuse(DXGI_ERROR_INVALID_CALL, "A desktop frame acquired twice");
    for (const ULONGLONG end = GetTickCount64() + timeoutMs;; Sleep(4)) {
      if (is_lost(device_.Get())) return lose(), DXGI_ERROR_DEVICE_REMOVED;
      if (hasDesktopChanged()) lose();
      if (lost_) return DXGI_ERROR_ACCESS_LOST;
      *info = {};
      if (stillWithoutConsole()) {
        if (GetTickCount64() >= end) return DXGI_ERROR_WAIT_TIMEOUT;
        continue;
      }
      const bool presented = updateImage();
      if (presented) QueryPerformanceCounter(&info->LastPresentTime);
      info->AccumulatedFrames = presented;
      acquired_ = updatePointer(*info) || presented;
      if (acquired_) return image_->QueryInterface(IID_PPV_ARGS(resource));
      if (GetTickCount64() >= end) return DXGI_ERROR_WAIT_TIMEOUT;
    }
  }

  HRESULT WINAPI ReleaseFrame() override {
    if (std::exchange(acquired_, false)) return S_OK;
    return refuse(DXGI_ERROR_INVALID_CALL, "ReleaseFrame without a frame");
  }

  HRESULT WINAPI GetFrameDirtyRects(UINT, RECT*, UINT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetFramePointerShape(UINT, void*, UINT*,
                                      DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI MapDesktopSurface(DXGI_MAPPED_RECT*) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT WINAPI UnMapDesktopSurface() override { return DXGI_ERROR_INVALID_CALL; }
  HRESULT WINAPI SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetParent(REFIID id, void** parent) override {
    return output_->QueryInterface(id, parent);
  }

 private:
  void lose() {
    if (!std::exchange(lost_, true)) --openDuplications;
  }

  // No page quoted here says what a duplication that is open when the console leaves its session
  // (console.cpp) answers; a new one is refused as disconnected. Setting
  // "duplication-without-console": "lost" (the default) loses it, as a desktop switch does, so
  // that AcquireNextFrame answers DXGI_ERROR_ACCESS_LOST; "still" gives no new image
  // (DXGI_ERROR_WAIT_TIMEOUT) until the console is back, and it then goes on.
  static bool stillWithoutConsole() {
    return !owns_console() && setting("duplication-without-console") == "still";
  }

  bool hasDesktopChanged() const {
    if (!owns_console() && !stillWithoutConsole()) return true;
    Display now = Display::current();
    // Windows keeps duplicating an output whose cable was pulled.
    now.plugged = display_.plugged;
    const RECT rect = desktop_rect(output_.Get());
    // A duplication of the old mode ends when the new one shows.
    return now != display_ || !EqualRect(&rect, &rect_) || secure_desktop_out_of_reach() ||
           (oldMode_ && !mode_settling()) || take_fault("duplication-access-lost");
  }

  bool updateImage() {
    if (image_ && setting("duplication") == "frozen") return false;
    Picture picture = read_screen(rect_);
    if (picture == shown_) return false;
    shown_ = picture;
    for (int turned = 0; turned < display_.rotation; turned += 90) {
      picture = turn_anticlockwise(picture);
    }
    const UINT height = picture.height / (take_fault("duplication-wrong-size") ? 2 : 1);
    if (!image_ || description_of(image_.Get()).Height != height) {
      image_ = make_texture(device_.Get(), picture.width, height, DXGI_FORMAT_B8G8R8A8_UNORM);
    }
    write_texture(image_.Get(), picture.pixels.data(), picture.width * 4);
    return true;
  }

  bool updatePointer(DXGI_OUTDUPL_FRAME_INFO& info) {
    CURSORINFO now{.cbSize = sizeof now};
    GetCursorInfo(&now);
    const CURSORINFO before = std::exchange(cursor_, now);
    if (before.cbSize != 0 && now.flags == before.flags &&
        now.ptScreenPos.x == before.ptScreenPos.x && now.ptScreenPos.y == before.ptScreenPos.y) {
      return false;
    }
    QueryPerformanceCounter(&info.LastMouseUpdateTime);
    info.PointerPosition = {now.ptScreenPos, (now.flags & CURSOR_SHOWING) != 0};
    return true;
  }

  const ComPtr<IDXGIOutput> output_;
  const ComPtr<ID3D11Device> device_;
  const RECT rect_;
  const std::optional<SIZE> oldMode_;
  const Display display_ = Display::current();
  Picture shown_;
  CURSORINFO cursor_{};
  ComPtr<ID3D11Texture2D> image_;
  bool acquired_ = false;
  bool lost_ = false;
};

HRESULT(WINAPI* wineDuplicateOutput)(IDXGIOutput6*, IUnknown*, IDXGIOutputDuplication**);
HRESULT WINAPI duplicate_output(IDXGIOutput6* output, IUnknown* unknown,
                                IDXGIOutputDuplication** duplication) {
  ComPtr<ID3D11Device> device;
  if (!unknown || FAILED(unknown->QueryInterface(IID_PPV_ARGS(&device)))) {
    return refuse(E_INVALIDARG, "DuplicateOutput without a Direct3D 11 device");
  }
  const Json mode = setting("duplication");
  if (is_lost(device.Get())) return DXGI_ERROR_DEVICE_REMOVED;
  if (mode == "unsupported") return refusal(DXGI_ERROR_UNSUPPORTED);
  if (mode == "unavailable" || !Display::current().attached) {
    return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
  }
  if (mode == "denied" || secure_desktop_out_of_reach()) return E_ACCESSDENIED;
  if (openDuplications > 0) return refuse(E_INVALIDARG, "An output duplicated twice at once");
  if (!owns_console()) return refusal(DXGI_ERROR_SESSION_DISCONNECTED);
  const std::optional<ModeSettling> settling = mode_settling();
  if (settling && settling->refuses) return refusal(DXGI_ERROR_UNSUPPORTED);
  report("duplication");
  return hand_out(make<Duplication>(output, device,
                                    settling ? std::optional(settling->previous) : std::nullopt),
                  duplication);
}

HRESULT(WINAPI* wineGetDesc)(IDXGIOutput6*, DXGI_OUTPUT_DESC*);
HRESULT WINAPI get_desc(IDXGIOutput6* output, DXGI_OUTPUT_DESC* description) {
  const HRESULT result = wineGetDesc(output, description);
  if (FAILED(result)) return result;
  const Display display = Display::current();
  description->Rotation = rotation_of(display);
  description->AttachedToDesktop = display.attached;
  description->DesktopCoordinates = as_configured(description->DesktopCoordinates);
  return result;
}

HRESULT(WINAPI* wineGetDesc1)(IDXGIOutput6*, DXGI_OUTPUT_DESC1*);
HRESULT WINAPI get_desc1(IDXGIOutput6* output, DXGI_OUTPUT_DESC1* description) {
  const HRESULT result = wineGetDesc1(output, description);
  if (SUCCEEDED(result) && Display::current().hdr) {
    description->ColorSpace = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
    description->BitsPerColor = 10;
  }
  return result;
}

HRESULT WINAPI create_factory(REFIID id, void** result) {
  ComPtr<IDXGIFactory1> factory;
  const HRESULT created = WINE_FUNCTION("dxgi.dll", CreateDXGIFactory1)(IID_PPV_ARGS(&factory));
  if (FAILED(created)) return created;
  ComPtr<IDXGIAdapter> adapter;
  ComPtr<IDXGIOutput> first;
  ComPtr<IDXGIOutput6> output;
  if (SUCCEEDED(factory->EnumAdapters(0, &adapter)) && SUCCEEDED(adapter->EnumOutputs(0, &first)) &&
      SUCCEEDED(first.As(&output))) {
    replace_method(output.Get(), &IDXGIOutput6::DuplicateOutput, duplicate_output,
                   wineDuplicateOutput);
    replace_method(output.Get(), &IDXGIOutput6::GetDesc, get_desc, wineGetDesc);
    replace_method(output.Get(), &IDXGIOutput6::GetDesc1, get_desc1, wineGetDesc1);
  }
  return factory->QueryInterface(id, result);
}

void install() { replace_import("CreateDXGIFactory1", create_factory); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
