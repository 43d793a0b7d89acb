#include "decode/viewer_backend.h"

#include <vector>

#include "base/check.h"
#include "decode/media_foundation/mf_viewer_surfaces.h"
#include "decode/nvidia/nv_viewer_surfaces.h"

namespace pelmar {
namespace {

constexpr UINT kNvidiaVendor = 0x10DE;

struct Adapter {
  ComPtr<IDXGIAdapter1> object;
  DXGI_ADAPTER_DESC1 description{};
};

std::vector<Adapter> hardware_adapters(IDXGIFactory1& factory, std::optional<LUID> only) {
  std::vector<Adapter> adapters;
  for (UINT index = 0;; ++index) {
    Adapter adapter;
    const HRESULT result = factory.EnumAdapters1(index, &adapter.object);
    if (result == DXGI_ERROR_NOT_FOUND) return adapters;
    check_hr(result, "Enumerate viewer adapters");
    if (SUCCEEDED(adapter.object->GetDesc1(&adapter.description)) &&
        (adapter.description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0 &&
        (!only || is_same_adapter(*only, adapter.description.AdapterLuid))) {
      adapters.push_back(adapter);
    }
  }
}

// Null when the adapter cannot make one.
ComPtr<ID3D11Device> create_device(const Adapter& adapter, UINT flags) {
  ComPtr<ID3D11Device> device;
  D3D11CreateDevice(adapter.object.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                    flags | D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                    &device, nullptr, nullptr);
  return device;
}

std::optional<ViewerBackend> open_nvidia(const Adapter& adapter, const StreamConfiguration& stream,
                                         FrameGate& gate) {
  if (stream.codec != VideoCodec::hevc || adapter.description.VendorId != kNvidiaVendor) return {};
  const auto device = create_device(adapter, 0);
  if (!device) return {};

  // The surfaces need the decoder first, so its consumer learns of them afterwards.
  const auto target = std::make_shared<NVViewerSurfaces*>();
  auto decoder = std::make_unique<NVViewerDecoder>(
      adapter.description.AdapterLuid, [&gate, target](NVDecodedFrame frame) {
        gate.deliver(frame.size, [&](std::uint64_t generation) {
          frame.generation = generation;
          (*target)->present(frame);
        });
      });
  if (!can_decode_to_nv12(decoder->queryCaps(cudaVideoCodec_HEVC, 0))) return {};
  auto surfaces = std::make_unique<NVViewerSurfaces>(*decoder, device.Get());
  *target = surfaces.get();
  return ViewerBackend{stream.codec, device, std::move(decoder), std::move(surfaces)};
}

std::optional<ViewerBackend> open_media_foundation(const Adapter& adapter,
                                                   const StreamConfiguration& stream,
                                                   FrameGate& gate) {
  const auto device = create_device(adapter, D3D11_CREATE_DEVICE_VIDEO_SUPPORT);
  if (!device) return {};
  auto surfaces = std::make_unique<MFViewerSurfaces>(device.Get());
  auto decoder = std::make_unique<MFViewerDecoder>(
      device.Get(), stream.codec, [&gate, target = surfaces.get()](const MFViewerFrame& frame) {
        gate.deliver(frame.size,
                     [&](std::uint64_t generation) { target->present(frame, generation); });
      });
  decoder->configure(stream.record);
  return ViewerBackend{stream.codec, device, std::move(decoder), std::move(surfaces)};
}

}  // namespace

std::optional<ViewerBackend> open_viewer_backend(IDXGIFactory1& factory,
                                                 std::optional<LUID> onlyAdapter,
                                                 const StreamConfiguration& stream,
                                                 FrameGate& gate) {
  const auto adapters = hardware_adapters(factory, onlyAdapter);
  for (const auto open : {open_nvidia, open_media_foundation}) {
    for (const Adapter& adapter : adapters) {
      try {
        if (auto backend = open(adapter, stream, gate)) return backend;
      } catch (const std::runtime_error&) {
        // Most PCs lack one decoder or another; only the lack of all is a failure.
        continue;
      }
    }
  }
  return std::nullopt;
}

}  // namespace pelmar
