// The virtual cable's installer, as far as the microphone setup sees it: it takes "-i -h", makes
// the cable's endpoints appear and, as the real one does, makes them the default devices.
// Setting "cable-installer-exit": its exit code (0).
// Event "cable-installer" {command, folder}.
#include <windows.h>

#include <mmdeviceapi.h>

#include <string>

#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace {

using stand_in::kFriendlyName;

// The id of the endpoint of this flow with this name; empty when there is none.
std::string endpoint_named(IMMDeviceEnumerator* enumerator, EDataFlow flow, const wchar_t* name) {
  IMMDeviceCollection* endpoints = nullptr;
  UINT count = 0;
  std::string found;
  if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &endpoints))) return found;
  endpoints->GetCount(&count);
  for (UINT index = 0; index < count && found.empty(); ++index) {
    IMMDevice* device = nullptr;
    IPropertyStore* store = nullptr;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(endpoints->Item(index, &device)) &&
        SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) &&
        SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR &&
        std::wstring(value.pwszVal) == name) {
      wchar_t* id = nullptr;
      device->GetId(&id);
      found = stand_in::wide_to_utf8(id);
      CoTaskMemFree(id);
    }
    PropVariantClear(&value);
    if (store) store->Release();
    if (device) device->Release();
  }
  endpoints->Release();
  return found;
}

}  // namespace

int wmain() {
  wchar_t folder[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, folder);
  stand_in::report("cable-installer", {{"command", stand_in::wide_to_utf8(GetCommandLineW())},
                                       {"folder", stand_in::wide_to_utf8(folder)}});
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IMMDeviceEnumerator* enumerator = nullptr;
  if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                 IID_PPV_ARGS(&enumerator)))) {
    const std::string input =
        endpoint_named(enumerator, eRender, L"CABLE Input (VB-Audio Virtual Cable)");
    const std::string output =
        endpoint_named(enumerator, eCapture, L"CABLE Output (VB-Audio Virtual Cable)");
    stand_in::keep("cable-installed", true);
    stand_in::keep("audio-defaults",
                   {{"render", {input, input, input}}, {"capture", {output, output, output}}});
    enumerator->Release();
  }
  return stand_in::setting("cable-installer-exit", 0).get<int>();
}
