#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/com.h"
#include "capture/capture_policy.h"
#include "display/display_topology.h"

namespace pelmar {

struct HdrStatus {
  bool hdr = false;
  // The display's SDR white level in thousandths of 80 nits.
  std::uint32_t whiteMilli = 1000;
};

// A removal reason, or the failure of a call, after which a Direct3D device is gone for good.
bool is_device_loss(HRESULT result);

// The Direct3D device of the streamed display. Capture, the encoders and the session share it.
class GpuDevice {
 public:
  // An empty name means the primary display. Throws NoActiveMonitor or WindowsOperationError.
  explicit GpuDevice(const std::wstring& monitorDevice);

  ID3D11Device* device() const { return device_.Get(); }
  ID3D11DeviceContext* context() const { return context_.Get(); }
  // Held around every sequence of context calls that another thread's must not come between.
  std::mutex& contextLock() const { return contextLock_; }
  const std::string& adapterName() const { return adapterName_; }
  std::uint32_t vendorId() const { return vendorId_; }
  const DisplaySourceTargets& identity() const { return identity_; }
  ComPtr<IDXGIOutput1> output() const;
  DXGI_OUTPUT_DESC outputDesc() const;

  // A lost device is never revived; the session makes a new one.
  bool lost() const;
  HdrStatus hdrStatus() const;

  // The same display, looked up afresh. Null when it is gone or another has taken its name.
  ComPtr<IDXGIOutput1> findOutput() const;

  // Adopts that output and its current rectangle. Throws DuplicationChanged.
  void refreshOutput();

  // Whether the display gives a frame now. Blocks for up to five seconds.
  bool probeDesktopFrame() const;

 private:
  void open(IDXGIAdapter1& adapter, IDXGIOutput& output, const DXGI_OUTPUT_DESC& description);
  bool isSameDisplay(const DXGI_OUTPUT_DESC& found) const;
  bool probeGraphicsCapture() const;
  bool probeDuplication(IDXGIOutput1& output) const;

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  std::string adapterName_;
  std::uint32_t vendorId_ = 0;
  DisplaySourceTargets identity_;
  mutable std::mutex contextLock_;

  // Guards the two members below. Nothing else is locked while it is held.
  mutable std::mutex outputMutex_;
  ComPtr<IDXGIOutput1> output_;
  DXGI_OUTPUT_DESC outputDesc_{};
};

inline std::shared_ptr<GpuDevice> make_gpu_device(const std::wstring& monitorDevice) {
  return std::make_shared<GpuDevice>(monitorDevice);
}

// A texture that stays on the GPU. `step` names a failure.
ComPtr<ID3D11Texture2D> create_texture(const GpuDevice& gpu, PixelSize size, DXGI_FORMAT format,
                                       std::string_view step,
                                       UINT bindFlags = D3D11_BIND_SHADER_RESOURCE |
                                                        D3D11_BIND_RENDER_TARGET);

}  // namespace pelmar
