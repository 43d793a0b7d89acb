#include "audio/endpoints.h"

#include <audiopolicy.h>

namespace pelmar {
namespace {

bool is_foreign_and_active(const ComPtr<IAudioSessionControl>& session) {
  AudioSessionState state{};
  ComPtr<IAudioSessionControl2> details;
  DWORD process = 0;
  return SUCCEEDED(session->GetState(&state)) && state == AudioSessionStateActive &&
         SUCCEEDED(session.As(&details)) && SUCCEEDED(details->GetProcessId(&process)) &&
         process != 0 && process != GetCurrentProcessId();
}

}  // namespace

ComPtr<IMMDevice> default_audio_endpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                                         ERole role) {
  ComPtr<IMMDevice> endpoint;
  if (!enumerator || FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, &endpoint))) return {};
  return endpoint;
}

bool endpoint_has_foreign_capture(IMMDevice* endpoint) {
  DWORD state = 0;
  ComPtr<IAudioSessionManager2> manager;
  ComPtr<IAudioSessionEnumerator> sessions;
  int count = 0;
  if (!endpoint || FAILED(endpoint->GetState(&state)) || state != DEVICE_STATE_ACTIVE ||
      FAILED(endpoint->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(manager.GetAddressOf()))) ||
      FAILED(manager->GetSessionEnumerator(&sessions)) || FAILED(sessions->GetCount(&count))) {
    return false;
  }
  for (int index = 0; index < count; ++index) {
    ComPtr<IAudioSessionControl> session;
    if (SUCCEEDED(sessions->GetSession(index, &session)) && is_foreign_and_active(session))
      return true;
  }
  return false;
}

}  // namespace pelmar
