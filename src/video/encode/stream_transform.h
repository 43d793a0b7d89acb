#pragma once

#include <memory>

#include "video/encode/encoder_settings.h"
#include "video/encode/encoder_transform.h"
#include "video/encode/stream_format.h"

namespace pelmar {

const GUID& output_subtype(VideoCodec codec);

// The advanced settings that outlive one transform: those a viewer changed, which every new
// transform is given again, and what the driver chose before them.
struct SettingMemory {
  SettingValues overrides;
  SettingValues defaults;
};

// The first encoder of the format's route that takes the format, set up for the lowest delay.
// `device` is the one to encode on, and null in software.
std::unique_ptr<EncoderTransform> open_stream_transform(const StreamFormat& format,
                                                        ID3D11Device* device,
                                                        IMFDXGIDeviceManager* manager,
                                                        SettingMemory& settings);

}  // namespace pelmar
