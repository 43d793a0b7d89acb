// Core Audio beyond what Wine has: endpoint volume that can be set and watched, and default
// endpoints that the program may choose.
// Setting "speakers": the mute and level of each output by endpoint id, {"<id>": {"muted": false,
//   "level": 0.3}}. Kept here by the stand-in; the scenario changes it to act as the PC's user,
//   which the program's volume callbacks hear of, later and on a thread of their own.
// Setting "speaker-level": the level of an output that "speakers" does not list yet (0.3).
// Setting "speaker-support": the hardware support mask of every output (2: mute in hardware).
// Setting "audio-defaults": {"render": [console, multimedia, communications], "capture": [...]}
//   endpoint ids that replace Wine's defaults; null or a missing role keeps Wine's.
// Setting "cable-installed": whether the virtual cable's endpoints exist (false). The PC's sound
//   server always has them; until then Windows shows no endpoint whose name starts "CABLE ".
// Setting "endpoint-labels": {"<id>": description}, the descriptions that the program set.
// Setting "recording-endpoints": friendly names of endpoints that another program records from
//   ([]), as their audio sessions show.
// Fault "speaker-write": the next mute or level change fails.
// Fault "audio-device-lost": a capture client's next packet-size query says that its device is
//   gone, as Windows does when an output is unplugged.
// Events "audio-endpoints" {render: [{id, name}]}, when the program makes an enumerator;
//   "audio-client" {id}, when the program activates an audio client on an endpoint;
//   "speakers" {id, muted, level}, when the program changes an output;
//   "default-endpoint" {id, flow, role}, "endpoint-label" {id, label}, through the policy
//   interface.
#include <windows.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "audio/policy_config.h"
#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace stand_in {
namespace {

std::mutex mutex;

struct Level {
  bool muted = false;
  float level = 0.3f;
  bool operator==(const Level&) const = default;
};

Level stored_level(const std::string& id) {
  const Json all = setting("speakers", Json::object());
  if (all.contains(id)) return {all[id].value("muted", false), all[id].value("level", 0.3f)};
  return {false, setting("speaker-level", 0.3).get<float>()};
}

void store_level(const std::string& id, const Level& level) {
  Json all = setting("speakers", Json::object());
  all[id] = {{"muted", level.muted}, {"level", level.level}};
  keep("speakers", all);
  report("speakers", {{"id", id}, {"muted", level.muted}, {"level", level.level}});
}

std::string id_of(IMMDevice* device) {
  wchar_t* id = nullptr;
  if (FAILED(device->GetId(&id))) return {};
  std::string text = wide_to_utf8(id);
  CoTaskMemFree(id);
  return text;
}

// Windows tells the callbacks of a change later, on a thread of its own, and only when something
// changed: "If the method succeeds and the muting state changes, the method returns S_OK. If the
// method succeeds and the new muting state is the same as the previous muting state, the method
// returns S_FALSE" (learn.microsoft.com/en-us/windows/win32/api/endpointvolume/
// nf-endpointvolume-iaudioendpointvolume-setmute); OnNotify tells the client that the level or
// the muting state has changed, and the system calls it on a thread of its own
// (nf-endpointvolume-iaudioendpointvolumecallback-onnotify). Setting "volume-notify-delay-ms"
// (30): how long after the change a notification comes, which no page gives. The user's changes
// ("speakers") are noticed every 50 ms and come with the context of the volume control that made
// them, never GUID_NULL: OnNotify's page says of the system's volume UI that it "does not specify
// GUID_NULL".
class EndpointVolume : public ComObject<IAudioEndpointVolume> {
 public:
  explicit EndpointVolume(std::string id) : id_(std::move(id)), known_(stored_level(id_)) {}

  HRESULT WINAPI RegisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
    if (!callback) return E_POINTER;
    const std::scoped_lock lock(mutex);
    callback->AddRef();
    callbacks_.push_back(callback);
    if (!worker_.joinable()) worker_ = std::thread([this] { deliver(); });
    return S_OK;
  }
  // Returns once no notification is on its way to the callback any more.
  HRESULT WINAPI UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* callback) override {
    const std::scoped_lock delivering(delivering_);
    const std::scoped_lock lock(mutex);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (*it == callback) {
        callbacks_.erase(it);
        callback->Release();
        return S_OK;
      }
    }
    return refuse(E_INVALIDARG, "Unregistering a volume callback that was never registered");
  }
  HRESULT WINAPI GetChannelCount(UINT* count) override {
    *count = 2;
    return S_OK;
  }
  HRESULT WINAPI SetMasterVolumeLevel(float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI SetMasterVolumeLevelScalar(float level, LPCGUID context) override {
    if (!std::isfinite(level) || level < 0 || level > 1) return E_INVALIDARG;
    return change([&](Level& now) { now.level = level; }, context, false);
  }
  HRESULT WINAPI GetMasterVolumeLevel(float*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    *level = stored_level(id_).level;
    return S_OK;
  }
  HRESULT WINAPI SetChannelVolumeLevel(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI GetChannelVolumeLevel(UINT, float*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetChannelVolumeLevelScalar(UINT, float*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetMute(BOOL muted, LPCGUID context) override {
    return change([&](Level& now) { now.muted = muted != FALSE; }, context, true);
  }
  HRESULT WINAPI GetMute(BOOL* muted) override {
    if (!muted) return E_POINTER;
    *muted = stored_level(id_).muted;
    return S_OK;
  }
  HRESULT WINAPI GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
  HRESULT WINAPI VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI QueryHardwareSupport(DWORD* mask) override {
    if (!mask) return E_POINTER;
    *mask = setting("speaker-support", 2).get<DWORD>();
    return S_OK;
  }
  HRESULT WINAPI GetVolumeRange(float*, float*, float*) override { return E_NOTIMPL; }

  ~EndpointVolume() override {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    for (IAudioEndpointVolumeCallback* callback : callbacks_) callback->Release();
  }

 private:
  struct Notice {
    Level level;
    GUID context;
    ULONGLONG due;
  };

  // What the user changed since the last look, as a notice with the volume control's context.
  // Under the mutex.
  void noticeUserChange() {
    // The volume control's own context, which no program here makes.
    static constexpr GUID kVolumeControl = {
        0x3c1e9a57, 0x64d2, 0x4b8f, {0x9e, 0x05, 0x7a, 0x21, 0xd4, 0x6c, 0x18, 0xb3}};
    const Level stored = stored_level(id_);
    if (stored == known_) return;
    known_ = stored;
    queue(stored, kVolumeControl);
  }

  void queue(const Level& level, const GUID& context) {
    notices_.push_back(
        {level, context, GetTickCount64() + setting("volume-notify-delay-ms", 30).get<int>()});
  }

  template <typename Edit>
  HRESULT change(Edit edit, LPCGUID context, bool mute) {
    if (take_fault("speaker-write")) return E_FAIL;
    const std::scoped_lock lock(mutex);
    noticeUserChange();
    Level level = known_;
    edit(level);
    if (mute && level == known_) return S_FALSE;
    known_ = level;
    store_level(id_, level);
    queue(level, context ? *context : GUID_NULL);
    return S_OK;
  }

  void deliver() {
    constexpr DWORD kStepMs = 10;
    constexpr int kStepsBetweenLooks = 5;
    for (int step = 0; !stop_; ++step) {
      Sleep(kStepMs);
      std::vector<Notice> due;
      std::vector<IAudioEndpointVolumeCallback*> callbacks;
      const std::scoped_lock delivering(delivering_);
      {
        const std::scoped_lock lock(mutex);
        if (step % kStepsBetweenLooks == 0) noticeUserChange();
        const ULONGLONG now = GetTickCount64();
        while (!notices_.empty() && notices_.front().due <= now) {
          due.push_back(notices_.front());
          notices_.erase(notices_.begin());
        }
        callbacks = callbacks_;
      }
      for (const Notice& notice : due) {
        AUDIO_VOLUME_NOTIFICATION_DATA data{
            notice.context, notice.level.muted, notice.level.level, 2, {notice.level.level}};
        for (IAudioEndpointVolumeCallback* callback : callbacks) callback->OnNotify(&data);
      }
    }
  }

  const std::string id_;
  Level known_;
  std::vector<IAudioEndpointVolumeCallback*> callbacks_;
  std::vector<Notice> notices_;
  std::mutex delivering_;
  std::atomic<bool> stop_ = false;
  std::thread worker_;
};

HRESULT(WINAPI* wineActivate)(IMMDevice*, REFIID, DWORD, PROPVARIANT*, void**);

HRESULT(WINAPI* wineNextPacket)(IAudioCaptureClient*, UINT32*);
HRESULT(WINAPI* wineGetService)(IAudioClient*, REFIID, void**);

HRESULT WINAPI next_packet(IAudioCaptureClient* capture, UINT32* size) {
  if (take_fault("audio-device-lost")) return AUDCLNT_E_DEVICE_INVALIDATED;
  return wineNextPacket(capture, size);
}

HRESULT WINAPI get_service(IAudioClient* client, REFIID id, void** result) {
  const HRESULT found = wineGetService(client, id, result);
  if (SUCCEEDED(found) && id == __uuidof(IAudioCaptureClient)) {
    replace_method(static_cast<IAudioCaptureClient*>(*result),
                   &IAudioCaptureClient::GetNextPacketSize, next_packet, wineNextPacket);
  }
  return found;
}

HRESULT hand_out_sessions(IMMDevice* device, void** result);

HRESULT WINAPI activate(IMMDevice* device, REFIID id, DWORD context, PROPVARIANT* parameters,
                        void** result) {
  if (id == __uuidof(IAudioSessionManager2)) return hand_out_sessions(device, result);
  if (id == __uuidof(IAudioEndpointVolume)) {
    const auto volume = make<EndpointVolume>(id_of(device));
    return hand_out(volume, reinterpret_cast<IAudioEndpointVolume**>(result));
  }
  const HRESULT activated = wineActivate(device, id, context, parameters, result);
  if (SUCCEEDED(activated) && id == __uuidof(IAudioClient)) {
    replace_method(static_cast<IAudioClient*>(*result), &IAudioClient::GetService, get_service,
                   wineGetService);
    report("audio-client", {{"id", id_of(device)}});
  }
  return activated;
}

HRESULT WINAPI open_store(IMMDevice* device, DWORD access, IPropertyStore** result);
HRESULT(WINAPI* wineOpenStore)(IMMDevice*, DWORD, IPropertyStore**);

void watch_device(IMMDevice* device) {
  if (!device) return;
  replace_method(device, &IMMDevice::Activate, activate, wineActivate);
  replace_method(device, &IMMDevice::OpenPropertyStore, open_store, wineOpenStore);
}

HRESULT(WINAPI* wineGetDefault)(IMMDeviceEnumerator*, EDataFlow, ERole, IMMDevice**);
HRESULT(WINAPI* wineGetDevice)(IMMDeviceEnumerator*, LPCWSTR, IMMDevice**);

HRESULT WINAPI get_default(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role,
                           IMMDevice** result) {
  const Json chosen = setting("audio-defaults", Json::object())
                          .value(flow == eRender ? "render" : "capture", Json::array());
  if (role >= 0 && static_cast<std::size_t>(role) < chosen.size() && chosen[role].is_string()) {
    const HRESULT found =
        wineGetDevice(enumerator, utf8_to_wide(chosen[role].get<std::string>()).c_str(), result);
    if (SUCCEEDED(found)) watch_device(*result);
    return found;
  }
  const HRESULT found = wineGetDefault(enumerator, flow, role, result);
  if (SUCCEEDED(found)) watch_device(*result);
  return found;
}

bool hidden(IMMDevice* device);
HRESULT WINAPI enumerate(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD states,
                         IMMDeviceCollection** result);
HRESULT(WINAPI* wineEnumerate)(IMMDeviceEnumerator*, EDataFlow, DWORD, IMMDeviceCollection**);

HRESULT WINAPI get_device(IMMDeviceEnumerator* enumerator, LPCWSTR id, IMMDevice** result) {
  const HRESULT found = wineGetDevice(enumerator, id, result);
  if (FAILED(found)) return found;
  watch_device(*result);
  if (!*result || !hidden(*result)) return found;
  (*result)->Release();
  *result = nullptr;
  return E_NOTFOUND;
}

constexpr PROPERTYKEY kDescription = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};
constexpr PROPERTYKEY kInterfaceName = {
    {0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}}, 2};

bool same_key(const PROPERTYKEY& left, const PROPERTYKEY& right) {
  return left.fmtid == right.fmtid && left.pid == right.pid;
}

std::wstring read_name(IPropertyStore* store) {
  PROPVARIANT value;
  PropVariantInit(&value);
  std::wstring name;
  if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR) {
    name = value.pwszVal;
  }
  PropVariantClear(&value);
  return name;
}

// Wine's endpoint names are the sound server's; the cable's driver adds its interface name and
// a description, which a label replaces.
class CableProperties : public ComObject<IPropertyStore> {
 public:
  CableProperties(ComPtr<IPropertyStore> wine, std::string id, std::wstring name)
      : wine_(std::move(wine)), id_(std::move(id)), name_(std::move(name)) {}

  HRESULT WINAPI GetCount(DWORD* count) override { return wine_->GetCount(count); }
  HRESULT WINAPI GetAt(DWORD index, PROPERTYKEY* key) override { return wine_->GetAt(index, key); }
  HRESULT WINAPI GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    std::wstring text;
    if (same_key(key, kInterfaceName)) {
      text = L"VB-Audio Virtual Cable";
    } else if (same_key(key, kDescription)) {
      text = description();
    } else if (same_key(key, kFriendlyName)) {
      text = description() + L" (VB-Audio Virtual Cable)";
    } else {
      return wine_->GetValue(key, value);
    }
    PropVariantInit(value);
    value->vt = VT_LPWSTR;
    value->pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, value->pwszVal);
    return S_OK;
  }
  HRESULT WINAPI SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
    return refuse(STG_E_ACCESSDENIED, "Writing an endpoint's property store opened for reading");
  }
  HRESULT WINAPI Commit() override { return STG_E_ACCESSDENIED; }

 private:
  std::wstring description() const {
    const Json labels = setting("endpoint-labels", Json::object());
    if (labels.contains(id_)) return utf8_to_wide(labels[id_].get<std::string>());
    return name_.substr(0, name_.find(L" ("));
  }

  ComPtr<IPropertyStore> wine_;
  const std::string id_;
  const std::wstring name_;
};

bool is_cable_name(const std::wstring& name) { return name.rfind(L"CABLE ", 0) == 0; }

HRESULT WINAPI open_store(IMMDevice* device, DWORD access, IPropertyStore** result) {
  const HRESULT opened = wineOpenStore(device, access, result);
  if (FAILED(opened)) return opened;
  const std::wstring name = read_name(*result);
  if (!is_cable_name(name)) return opened;
  ComPtr<IPropertyStore> wine;
  wine.Attach(*result);
  return hand_out(make<CableProperties>(wine, id_of(device), name), result);
}

bool hidden(IMMDevice* device) {
  if (setting("cable-installed", false).get<bool>()) return false;
  ComPtr<IPropertyStore> store;
  return SUCCEEDED(wineOpenStore(device, STGM_READ, &store)) &&
         is_cable_name(read_name(store.Get()));
}

// Another program's recording on an endpoint, as its audio session shows it.
class ForeignSession : public ComObject<IAudioSessionControl2> {
 public:
  HRESULT WINAPI GetState(AudioSessionState* state) override {
    *state = AudioSessionStateActive;
    return S_OK;
  }
  HRESULT WINAPI GetProcessId(DWORD* process) override {
    *process = kOtherProgram;
    return S_OK;
  }
  HRESULT WINAPI GetDisplayName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI GetGroupingParam(GUID*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
  HRESULT WINAPI RegisterAudioSessionNotification(IAudioSessionEvents*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI UnregisterAudioSessionNotification(IAudioSessionEvents*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetSessionIdentifier(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetSessionInstanceIdentifier(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT WINAPI IsSystemSoundsSession() override { return S_FALSE; }
  HRESULT WINAPI SetDuckingPreference(BOOL) override { return E_NOTIMPL; }

 protected:
  bool isBaseOfFirst(REFIID id) const override { return id == __uuidof(IAudioSessionControl); }

 private:
  static constexpr DWORD kOtherProgram = 0x7FF0;
};

class Sessions : public ComObject<IAudioSessionEnumerator> {
 public:
  explicit Sessions(bool recorded) : count_(recorded ? 1 : 0) {}
  HRESULT WINAPI GetCount(int* count) override {
    *count = count_;
    return S_OK;
  }
  HRESULT WINAPI GetSession(int index, IAudioSessionControl** session) override {
    if (index < 0 || index >= count_) return E_INVALIDARG;
    return hand_out(make<ForeignSession>(), session);
  }

 private:
  const int count_;
};

// The program's own sessions are not listed: it asks only about others'.
class SessionManager : public ComObject<IAudioSessionManager2> {
 public:
  explicit SessionManager(bool recorded) : recorded_(recorded) {}
  HRESULT WINAPI GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    return hand_out(make<Sessions>(recorded_), sessions);
  }
  HRESULT WINAPI GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI RegisterSessionNotification(IAudioSessionNotification*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI UnregisterSessionNotification(IAudioSessionNotification*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI UnregisterDuckNotification(IAudioVolumeDuckNotification*) override {
    return E_NOTIMPL;
  }

 protected:
  bool isBaseOfFirst(REFIID id) const override { return id == __uuidof(IAudioSessionManager); }

 private:
  const bool recorded_;
};

HRESULT hand_out_sessions(IMMDevice* device, void** result) {
  ComPtr<IPropertyStore> store;
  const std::string name = SUCCEEDED(wineOpenStore(device, STGM_READ, &store))
                               ? wide_to_utf8(read_name(store.Get()).c_str())
                               : std::string();
  bool recorded = false;
  for (const Json& listed : setting("recording-endpoints", Json::array())) {
    recorded = recorded || listed == name;
  }
  return hand_out(make<SessionManager>(recorded),
                  reinterpret_cast<IAudioSessionManager2**>(result));
}

// The endpoints that Windows would list: the cable's only once it is installed.
class Endpoints : public ComObject<IMMDeviceCollection> {
 public:
  explicit Endpoints(std::vector<ComPtr<IMMDevice>> devices) : devices_(std::move(devices)) {}
  HRESULT WINAPI GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
  }
  HRESULT WINAPI Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    if (index >= devices_.size()) return E_INVALIDARG;
    return hand_out(devices_[index], device);
  }

 private:
  std::vector<ComPtr<IMMDevice>> devices_;
};

HRESULT WINAPI enumerate(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD states,
                         IMMDeviceCollection** result) {
  ComPtr<IMMDeviceCollection> wine;
  const HRESULT listed = wineEnumerate(enumerator, flow, states, &wine);
  if (FAILED(listed)) return listed;
  UINT count = 0;
  wine->GetCount(&count);
  std::vector<ComPtr<IMMDevice>> shown;
  for (UINT index = 0; index < count; ++index) {
    ComPtr<IMMDevice> device;
    if (FAILED(wine->Item(index, &device))) continue;
    watch_device(device.Get());
    if (!hidden(device.Get())) shown.push_back(device);
  }
  return hand_out(make<Endpoints>(std::move(shown)), result);
}

EDataFlow flow_of(IMMDevice* device) {
  ComPtr<IMMEndpoint> endpoint;
  EDataFlow flow = eRender;
  if (SUCCEEDED(device->QueryInterface(IID_PPV_ARGS(&endpoint)))) endpoint->GetDataFlow(&flow);
  return flow;
}

void patch_enumerator(IMMDeviceEnumerator* enumerator) {
  replace_method(enumerator, &IMMDeviceEnumerator::GetDefaultAudioEndpoint, get_default,
                 wineGetDefault);
  replace_method(enumerator, &IMMDeviceEnumerator::GetDevice, get_device, wineGetDevice);
  replace_method(enumerator, &IMMDeviceEnumerator::EnumAudioEndpoints, enumerate, wineEnumerate);
}

// What Windows' own sound settings use to choose defaults and names.
class PolicyConfig : public ComObject<pelmar::IPolicyConfig> {
 public:
  HRESULT WINAPI GetMixFormat(PCWSTR, WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetDeviceFormat(PCWSTR, BOOL, WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT WINAPI ResetDeviceFormat(PCWSTR) override { return E_NOTIMPL; }
  HRESULT WINAPI SetDeviceFormat(PCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetProcessingPeriod(PCWSTR, BOOL, INT64*, INT64*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetProcessingPeriod(PCWSTR, INT64*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetShareMode(PCWSTR, void*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetShareMode(PCWSTR, void*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetPropertyValue(PCWSTR, BOOL, const PROPERTYKEY&, PROPVARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI SetPropertyValue(PCWSTR id, BOOL effects, const PROPERTYKEY& key,
                                  PROPVARIANT* value) override {
    if (effects) return refuse(E_INVALIDARG, "An endpoint name written to the effects store");
    if (!same_key(key, kDescription) || !value || value->vt != VT_LPWSTR) return E_NOTIMPL;
    ComPtr<IMMDevice> device;
    if (!enumerator() || FAILED(wineGetDevice(enumerator().Get(), id, &device))) {
      return E_NOTFOUND;
    }
    Json labels = setting("endpoint-labels", Json::object());
    labels[wide_to_utf8(id)] = wide_to_utf8(value->pwszVal);
    keep("endpoint-labels", labels);
    report("endpoint-label", {{"id", wide_to_utf8(id)}, {"label", wide_to_utf8(value->pwszVal)}});
    return S_OK;
  }
  HRESULT WINAPI SetDefaultEndpoint(PCWSTR id, ERole role) override {
    ComPtr<IMMDevice> device;
    if (role < eConsole || role > eCommunications) return E_INVALIDARG;
    if (!enumerator() || FAILED(wineGetDevice(enumerator().Get(), id, &device)) ||
        hidden(device.Get())) {
      return E_NOTFOUND;
    }
    const char* flow = flow_of(device.Get()) == eRender ? "render" : "capture";
    Json defaults = setting("audio-defaults", Json::object());
    if (!defaults[flow].is_array()) defaults[flow] = Json::array({nullptr, nullptr, nullptr});
    defaults[flow][static_cast<std::size_t>(role)] = wide_to_utf8(id);
    keep("audio-defaults", defaults);
    report("default-endpoint", {{"id", wide_to_utf8(id)}, {"flow", flow}, {"role", role}});
    return S_OK;
  }
  HRESULT WINAPI SetEndpointVisibility(PCWSTR, BOOL) override { return E_NOTIMPL; }

 private:
  ComPtr<IMMDeviceEnumerator> enumerator() {
    if (!enumerator_) {
      CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                       IID_PPV_ARGS(&enumerator_));
      if (enumerator_) patch_enumerator(enumerator_.Get());
    }
    return enumerator_;
  }
  ComPtr<IMMDeviceEnumerator> enumerator_;
};

void report_endpoints(IMMDeviceEnumerator* enumerator) {
  ComPtr<IMMDeviceCollection> endpoints;
  UINT count = 0;
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &endpoints)) ||
      FAILED(endpoints->GetCount(&count))) {
    return;
  }
  Json listed = Json::array();
  for (UINT index = 0; index < count; ++index) {
    ComPtr<IMMDevice> endpoint;
    ComPtr<IPropertyStore> store;
    PROPVARIANT name;
    PropVariantInit(&name);
    if (FAILED(endpoints->Item(index, &endpoint))) continue;
    std::string text;
    if (SUCCEEDED(endpoint->OpenPropertyStore(STGM_READ, &store)) &&
        SUCCEEDED(store->GetValue(kFriendlyName, &name)) && name.vt == VT_LPWSTR) {
      text = wide_to_utf8(name.pwszVal);
    }
    PropVariantClear(&name);
    listed.push_back({{"id", id_of(endpoint.Get())}, {"name", text}});
  }
  report("audio-endpoints", {{"render", listed}});
}

decltype(CoCreateInstance)* otherClasses;

HRESULT WINAPI create_instance(REFCLSID type, IUnknown* outer, DWORD context, REFIID id,
                               void** result) {
  if (type == pelmar::kPolicyConfigClient) {
    if (id != __uuidof(pelmar::IPolicyConfig)) return E_NOINTERFACE;
    return hand_out(make<PolicyConfig>(), reinterpret_cast<pelmar::IPolicyConfig**>(result));
  }
  const HRESULT created =
      (otherClasses ? otherClasses : CoCreateInstance)(type, outer, context, id, result);
  if (SUCCEEDED(created) && type == __uuidof(MMDeviceEnumerator)) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (SUCCEEDED(static_cast<IUnknown*>(*result)->QueryInterface(IID_PPV_ARGS(&enumerator)))) {
      patch_enumerator(enumerator.Get());
      report_endpoints(enumerator.Get());
    }
  }
  return created;
}

void install() { otherClasses = replace_import("CoCreateInstance", create_instance); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
