/*
 * Recognises the virtual cable's endpoints by their names, makes its capture side the default
 * microphone and later puts the earlier defaults back. A `DefaultEndpointGuard` notes the default
 * of each role when it is built; `makeDefault` goes ahead only while those still hold, and
 * `restore` undoes the roles that the cable still has. Changes go through the policy interface and
 * are read back, since a successful call alone is not taken as proof. Labelling the microphone is
 * separate and needs no guard.
 */
#include "audio/cable_endpoints.h"

#include <propvarutil.h>

#include <thread>

#include "audio/endpoints.h"
#include "base/unicode.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

// With a pause between passes only, a restore sleeps at most 2 x 40 = 80 ms.
constexpr int kRestorePasses = 3;
constexpr auto kRestorePause = std::chrono::milliseconds(40);

bool same(std::wstring_view left, std::wstring_view right) {
  return equal_ignoring_case(left, right);
}

bool is_active(IMMDevice* endpoint) {
  DWORD state = 0;
  return endpoint && SUCCEEDED(endpoint->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
}

ComPtr<IMMDevice> device_by_id(IMMDeviceEnumerator* enumerator, const std::wstring& id) {
  ComPtr<IMMDevice> endpoint;
  if (!enumerator || id.empty() || FAILED(enumerator->GetDevice(id.c_str(), &endpoint))) return {};
  return endpoint;
}

ComPtr<IPolicyConfig> make_policy_config() {
  ComPtr<IPolicyConfig> policy;
  if (FAILED(CoCreateInstance(kPolicyConfigClient, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&policy)))) {
    return {};
  }
  return policy;
}

}  // namespace

std::wstring endpoint_text_property(IPropertyStore* store, const PROPERTYKEY& key) {
  PROPVARIANT value;
  PropVariantInit(&value);
  std::wstring text;
  // A value of another type gives empty text. The string is copied before `PropVariantClear` frees
  // it.
  if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal) {
    text = value.pwszVal;
  }
  PropVariantClear(&value);
  return text;
}

bool cable_names_match(const AudioEndpointNames& names, EDataFlow flow, bool accept16Channels) {
  // For capture the interface name decides when there is one, so an endpoint with a changed
  // description still matches. The friendly name is only the fallback.
  if (flow == eCapture) {
    return names.interfaceName.empty() ? same(names.friendlyName, kCableOutputName)
                                       : same(names.interfaceName, kCableInterface);
  }
  // For render the friendly name must match as well, because it tells the cable's inputs apart.
  // "CABLE In 16 Ch (VB-Audio Virtual Cable)" passes only with `accept16Channels`, even when the
  // interface name fits.
  if (flow == eRender) {
    return (names.interfaceName.empty() || same(names.interfaceName, kCableInterface)) &&
           (same(names.friendlyName, kCableInputName) ||
            (accept16Channels && same(names.friendlyName, kCable16ChannelInputName)));
  }
  return false;
}

// Stricter than `cable_names_match`: once `label_virtual_microphone` has changed the description
// this is false, which is what keeps the label from being set again.
bool is_cable_output(const AudioEndpointNames& names) {
  return same(names.interfaceName, kCableInterface) &&
         names.description == kCableOutputDescription && names.friendlyName == kCableOutputName;
}

AudioEndpointNames audio_endpoint_names(IMMDevice* endpoint, EDataFlow flow) {
  // Both released on every way out.
  ComPtr<IMMEndpoint> direction;
  EDataFlow found{};
  ComPtr<IPropertyStore> store;
  // Each step relies on the one before it, and the property store is opened only when the flow is
  // right.
  if (!endpoint || FAILED(endpoint->QueryInterface(IID_PPV_ARGS(&direction))) ||
      FAILED(direction->GetDataFlow(&found)) || found != flow ||
      FAILED(endpoint->OpenPropertyStore(STGM_READ, &store))) {
    return {};
  }
  return {endpoint_text_property(store.Get(), kInterfaceFriendlyName),
          endpoint_text_property(store.Get(), kDeviceDescription),
          endpoint_text_property(store.Get(), kDeviceFriendlyName)};
}

bool is_cable_endpoint(IMMDevice* endpoint, EDataFlow flow, bool accept16Channels) {
  const AudioEndpointNames names = audio_endpoint_names(endpoint, flow);
  return !(names.interfaceName.empty() && names.friendlyName.empty()) &&
         cable_names_match(names, flow, accept16Channels);
}

ComPtr<IMMDevice> find_cable_endpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
  ComPtr<IMMDeviceCollection> endpoints;
  UINT count = 0;
  if (!enumerator ||
      FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &endpoints)) ||
      FAILED(endpoints->GetCount(&count))) {
    return {};
  }
  ComPtr<IMMDevice> found;
  for (UINT index = 0; index < count; ++index) {
    ComPtr<IMMDevice> endpoint;
    // An item that cannot be read is passed over and does not end the search. The 16-channel input
    // is not accepted, so it cannot make a single cable look like two.
    if (FAILED(endpoints->Item(index, &endpoint)) ||
        !is_cable_endpoint(endpoint.Get(), flow, false))
      continue;
    // Two cables are as good as none: it cannot be told which one the PC's programs hear.
    if (found) return {};
    found = endpoint;
  }
  return found;
}

std::wstring endpoint_id(IMMDevice* endpoint) {
  ComMemory<wchar_t*> id;
  if (!endpoint || FAILED(endpoint->GetId(id.put())) || !id.get()) return {};
  return id.get();
}

bool cable_input_usable(IMMDeviceEnumerator* enumerator, IMMDevice* cableInput) {
  if (!is_active(cableInput)) return false;
  const ComPtr<IMMDevice> output = default_audio_endpoint(enumerator, eRender, eConsole);
  const std::wstring cable = endpoint_id(cableInput);
  const std::wstring current = endpoint_id(output.Get());
  // An id that could not be read counts as unusable, because then nothing shows that the two
  // devices differ.
  return !cable.empty() && !current.empty() && !same(cable, current);
}

DefaultEndpointGuard::DefaultEndpointGuard(ComPtr<IMMDeviceEnumerator> enumerator, EDataFlow flow)
    : enumerator_(std::move(enumerator)), flow_(flow) {
  // Without an enumerator `policy_` stays null, and both `makeDefault` and `restore` return at
  // once. The same holds for a guard that was moved from, so its destructor changes nothing.
  if (!enumerator_) return;
  policy_ = make_policy_config();
  for (std::size_t index = 0; index < kRoles.size(); ++index) {
    remembered_[index] =
        endpoint_id(default_audio_endpoint(enumerator_.Get(), flow_, kRoles[index]).Get());
  }
}

DefaultEndpointGuard::~DefaultEndpointGuard() { restore(false); }

std::wstring DefaultEndpointGuard::currentDefault(ERole role, bool& readable) const {
  const std::wstring id = endpoint_id(default_audio_endpoint(enumerator_.Get(), flow_, role).Get());
  readable = !id.empty();
  return id;
}

bool DefaultEndpointGuard::makeDefaultFor(const std::wstring& id, ERole role) const {
  bool readable = false;
  return SUCCEEDED(policy_->SetDefaultEndpoint(id.c_str(), role)) &&
         currentDefault(role, readable) == id;
}

bool DefaultEndpointGuard::makeDefault(IMMDevice* cableCapture) {
  const std::wstring cable = endpoint_id(cableCapture);
  if (!policy_ || flow_ != eCapture || !is_active(cableCapture) ||
      !is_cable_endpoint(cableCapture, eCapture, false) || cable.empty()) {
    return false;
  }
  bool readable = false;
  // Every role is checked before the first is changed, so a refusal here leaves the defaults
  // untouched. A role that had no readable default at the snapshot is also a refusal.
  for (std::size_t index = 0; index < kRoles.size(); ++index) {
    // Somebody changed a default since the snapshot; the guard could not undo it faithfully.
    if (remembered_[index].empty() || currentDefault(kRoles[index], readable) != remembered_[index])
      return false;
  }
  // Set before the first change, so that if the loop stops halfway, `restore` can still undo the
  // roles already switched.
  cable_ = cable;
  for (std::size_t index = 0; index < kRoles.size(); ++index) {
    const std::wstring current = currentDefault(kRoles[index], readable);
    if (current == cable) continue;
    // Checked again just before the write, in case the default moved after the loop above.
    if (current != remembered_[index] ||
        FAILED(policy_->SetDefaultEndpoint(cable.c_str(), kRoles[index]))) {
      return false;
    }
  }
  // All roles are read back only after the last write, so a role that slipped back meanwhile is
  // noticed.
  for (const ERole role : kRoles) {
    if (currentDefault(role, readable) != cable) return false;
  }
  return true;
}

void DefaultEndpointGuard::restore(bool force) {
  // Without `force`, an empty `cable_` means that this guard changed nothing. With it, the roles
  // are examined anyway, since a cable may have become the default by other means.
  if (!policy_ || (!force && cable_.empty())) return;
  for (int pass = 0; pass < kRestorePasses; ++pass) {
    if (pass > 0) std::this_thread::sleep_for(kRestorePause);
    bool succeeded = true;
    for (std::size_t index = 0; index < kRoles.size(); ++index) {
      const std::wstring& remembered = remembered_[index];
      if (remembered.empty()) continue;
      bool readable = false;
      const std::wstring current = currentDefault(kRoles[index], readable);
      // An unreadable default may be passing trouble, so it asks for another pass.
      if (!readable) {
        succeeded = false;
        continue;
      }
      if (current == remembered) continue;
      // Say the headset was remembered and the cable made default. If the cable is still current,
      // the headset comes back; if the user has since picked a webcam, that is neither, and it
      // stays. With `force`, any cable endpoint counts, the 16-channel one included.
      const bool ours =
          force ? is_cable_endpoint(device_by_id(enumerator_.Get(), current).Get(), flow_, true)
                : current == cable_;
      // A device that is gone, or a default that somebody else chose, is left alone.
      if (!ours || !is_active(device_by_id(enumerator_.Get(), remembered).Get())) continue;
      if (!makeDefaultFor(remembered, kRoles[index])) succeeded = false;
    }
    // A further pass goes over all roles again, but those already put back end at the comparison
    // with `remembered`.
    if (succeeded) break;
  }
  // Cleared even when the last pass failed, so the destructor will not try again. `remembered_` is
  // kept, so a forced restore still can.
  cable_.clear();
}

DefaultEndpointGuard snapshot_default_endpoints(ComPtr<IMMDeviceEnumerator> enumerator,
                                                EDataFlow flow) {
  return DefaultEndpointGuard(std::move(enumerator), flow);
}

void label_virtual_microphone(IMMDeviceEnumerator* enumerator, IMMDevice* cableCapture) {
  // Covers the string work and `localize` too: an exception here must not reach the caller over a
  // mere label.
  try {
    const std::wstring id = endpoint_id(cableCapture);
    if (!is_active(cableCapture) ||
        !is_cable_output(audio_endpoint_names(cableCapture, eCapture)) || id.empty()) {
      return;
    }
    const ComPtr<IPolicyConfig> policy = make_policy_config();
    if (!policy) return;
    const ComPtr<IMMDevice> found = find_cable_endpoint(enumerator, eCapture);
    // With two cables `found` is null and its id empty, so neither is renamed.
    if (endpoint_id(found.Get()) != id ||
        !is_cable_output(audio_endpoint_names(found.Get(), eCapture)))
      return;

    const std::wstring label = localize(L"펠마르 마이크");
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    // Borrows the buffer of `label`, which must outlive the call. `PropVariantClear` must not be
    // used on this value, as it would free memory that the string owns.
    value.pwszVal = const_cast<wchar_t*>(label.c_str());
    const bool set =
        SUCCEEDED(policy->SetPropertyValue(id.c_str(), FALSE, kDeviceDescription, &value));
    // Fetches the endpoint afresh to see what was really stored. A mismatch is only traced, as the
    // endpoint is still known by its id.
    const ComPtr<IMMDevice> again = device_by_id(enumerator, id);
    if (!set || audio_endpoint_names(again.Get(), eCapture).description != label) {
      OutputDebugStringW(L"Pelmar: microphone label change unconfirmed; keeping endpoint ID.\n");
    }
  } catch (...) {
  }
}

}  // namespace pelmar
