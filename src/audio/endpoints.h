#pragma once

#include <mmdeviceapi.h>

#include "base/com.h"

namespace pelmar {

// Null without an enumerator, and when Windows has no such default.
ComPtr<IMMDevice> default_audio_endpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                                         ERole role);

// Whether another process is playing or recording on the endpoint. False when that cannot be told.
bool endpoint_has_foreign_audio_session(IMMDevice* endpoint);

}  // namespace pelmar
