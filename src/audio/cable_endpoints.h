#pragma once

#include <mmdeviceapi.h>

#include <array>
#include <string>

#include "audio/policy_config.h"
#include "base/com.h"

// The endpoints of the virtual audio cable, through which the viewer's microphone becomes one of
// the PC's, and the default devices that follow it. Any thread in a COM apartment.
namespace pelmar {

// In the order in which they are read; one that could not be read is empty.
struct AudioEndpointNames {
  std::wstring interfaceName;
  std::wstring description;
  std::wstring friendlyName;
};

constexpr const wchar_t* kCableInterface = L"VB-Audio Virtual Cable";
constexpr const wchar_t* kCableOutputDescription = L"CABLE Output";
constexpr const wchar_t* kCableOutputName = L"CABLE Output (VB-Audio Virtual Cable)";
constexpr const wchar_t* kCableInputName = L"CABLE Input (VB-Audio Virtual Cable)";
constexpr const wchar_t* kCable16ChannelInputName = L"CABLE In 16 Ch (VB-Audio Virtual Cable)";

// Whether names of an endpoint of this flow are the cable's: capture is its output side, render
// its input.
bool cable_names_match(const AudioEndpointNames& names, EDataFlow flow, bool accept16Channels);
// The cable's capture endpoint still under the driver's own names.
bool is_cable_output(const AudioEndpointNames& names);

// A text property of an endpoint; empty when it is missing or not text.
std::wstring endpoint_text_property(IPropertyStore* store, const PROPERTYKEY& key);
// The endpoint's interface friendly name, description and friendly name. Empty names unless the
// endpoint's data flow is `flow`.
AudioEndpointNames audio_endpoint_names(IMMDevice* endpoint, EDataFlow flow);
bool is_cable_endpoint(IMMDevice* endpoint, EDataFlow flow, bool accept16Channels);
// The one active cable endpoint of the flow; null for none or several.
ComPtr<IMMDevice> find_cable_endpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow);
// Empty on failure.
std::wstring endpoint_id(IMMDevice* endpoint);
// The cable's input can take the viewer's voice: it is active and not the PC's default output,
// which would play the voice on the PC's speakers.
bool cable_input_usable(IMMDeviceEnumerator* enumerator, IMMDevice* cableInput);

// The default endpoints of one flow as they were, and the means to put them back. Only what the
// guard itself changed, or what a cable took over, is undone: a choice the user made meanwhile
// wins. Destroying it restores what it made default.
class DefaultEndpointGuard {
 public:
  static constexpr std::array<ERole, 3> kRoles = {eConsole, eMultimedia, eCommunications};

  DefaultEndpointGuard() = default;
  DefaultEndpointGuard(ComPtr<IMMDeviceEnumerator> enumerator, EDataFlow flow);
  DefaultEndpointGuard(DefaultEndpointGuard&&) = default;
  DefaultEndpointGuard& operator=(DefaultEndpointGuard&&) = default;
  ~DefaultEndpointGuard();

  // Makes the cable's capture endpoint the default for every role. False when a default changed
  // since the snapshot or a change did not take.
  bool makeDefault(IMMDevice* cableCapture);
  // With `force`, every role that a cable endpoint took over gets its remembered device back;
  // without, only roles where the cable that this guard made default still is.
  void restore(bool force);

  const std::array<std::wstring, 3>& remembered() const { return remembered_; }

 private:
  std::wstring currentDefault(ERole role, bool& readable) const;
  bool makeDefaultFor(const std::wstring& id, ERole role) const;

  ComPtr<IMMDeviceEnumerator> enumerator_;
  EDataFlow flow_ = eCapture;
  ComPtr<IPolicyConfig> policy_;
  std::array<std::wstring, 3> remembered_;
  std::wstring cable_;
};

DefaultEndpointGuard snapshot_default_endpoints(ComPtr<IMMDeviceEnumerator> enumerator,
                                                EDataFlow flow);

// Gives the cable's capture endpoint the product's microphone name in the user's language, once:
// an endpoint that has been renamed before is left alone. Fails silently.
void label_virtual_microphone(IMMDeviceEnumerator* enumerator, IMMDevice* cableCapture);

}  // namespace pelmar
