#pragma once

#include <mmdeviceapi.h>
#include <mmreg.h>

#include "base/com.h"

namespace pelmar {

// Interleaved 16-bit PCM, the format that the capture and the microphone ask Core Audio for.
constexpr WAVEFORMATEX pcm16_format(WORD channels, DWORD samplesPerSecond) {
  return {.wFormatTag = WAVE_FORMAT_PCM,
          .nChannels = channels,
          .nSamplesPerSec = samplesPerSecond,
          .nAvgBytesPerSec = samplesPerSecond * channels * 2,
          .nBlockAlign = static_cast<WORD>(channels * 2),
          .wBitsPerSample = 16,
          .cbSize = 0};
}

// Null without an enumerator, and when Windows has no such default.
ComPtr<IMMDevice> default_audio_endpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                                         ERole role);

// Whether another process is playing or recording on the endpoint. False when that cannot be told.
bool endpoint_has_foreign_capture(IMMDevice* endpoint);

}  // namespace pelmar
