#pragma once

#include <d3d11.h>
#include <mfapi.h>
#include <mftransform.h>

#include <string_view>
#include <vector>

#include "base/com.h"

namespace pelmar {

using EncoderCandidates = std::vector<ComPtr<IMFActivate>>;

// The encoders from `input` to `output` on the device's adapter, best first. `step` names a
// failure.
EncoderCandidates hardware_encoders(ID3D11Device& device, const GUID& input, const GUID& output,
                                    std::string_view step);
EncoderCandidates software_encoders(const GUID& input, const GUID& output);

// The hardware adapters other than the device's own. Empty on failure.
std::vector<ComPtr<IDXGIAdapter1>> other_hardware_adapters(ID3D11Device& device);

}  // namespace pelmar
