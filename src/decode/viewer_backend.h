#pragma once

#include <memory>
#include <optional>

#include "decode/render/viewer_surfaces.h"
#include "decode/stream/frame_gate.h"
#include "decode/viewer_decoder.h"

namespace pelmar {

// A decoder whose pictures land in the surfaces, both on the device. Decode thread only.
struct ViewerBackend {
  VideoCodec codec;
  ComPtr<ID3D11Device> device;
  std::unique_ptr<ViewerDecoder> decoder;
  // Last, so that it goes first: NVIDIA's surfaces live in their decoder's CUDA context.
  std::unique_ptr<ViewerSurfaces> surfaces;
};

// Tries NVIDIA's decoder (HEVC only) on each hardware adapter, then Media Foundation on each.
// Empty when none takes the stream. The gate must outlive the result.
std::optional<ViewerBackend> open_viewer_backend(IDXGIFactory1& factory,
                                                 std::optional<LUID> onlyAdapter,
                                                 const StreamConfiguration& stream,
                                                 FrameGate& gate);

}  // namespace pelmar
