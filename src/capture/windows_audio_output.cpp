#include "capture/windows_audio_output.h"

#include <sddl.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "audio/endpoints.h"
#include "base/crypto.h"
#include "base/dpapi.h"
#include "base/error.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr DWORD kMaxSealedBytes = 16'384;
constexpr DWORD kHardwareVolume = 0x1;
constexpr DWORD kHardwareMute = 0x2;
constexpr auto kCycleSlice = std::chrono::milliseconds(10);
constexpr int kSlicesPerCycle = 10;

// DPAPI's optional entropy for the journal. It is no secret; it keeps other programs' blobs from
// reading as ours, so it must never change between versions that read each other's journals.
const std::string& journal_entropy() {
  static const std::string entropy =
      std::string("PelmarWindows") + "." + "AudioOutputRecovery" + "." + "v01";
  return entropy;
}

[[maybe_unused]] const std::string& entropy_at_start = journal_entropy();

void check(HRESULT result, const char* step) {
  if (FAILED(result)) throw WindowsOperationError(static_cast<std::uint32_t>(result), step);
}

bool valid_scope(const std::wstring& scope) {
  if (scope.size() > 100) return false;
  for (const wchar_t c : scope) {
    const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                         (c >= L'0' && c <= L'9') || c == L'-';
    if (!allowed) return false;
  }
  return true;
}

std::string default_output_identity(IMMDeviceEnumerator* enumerator) {
  ComPtr<IMMDevice> endpoint;
  check(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint), "Current output");
  ComMemory<wchar_t*> identity;
  check(endpoint->GetId(identity.put()), "Current output identity");
  return wide_to_utf8_or_empty(identity.get() ? identity.get() : L"");
}

}  // namespace

HRESULT AudioVolumeObserver::QueryInterface(REFIID id, void** object) {
  if (!object) return E_POINTER;
  if (id == __uuidof(IUnknown) || id == __uuidof(IAudioEndpointVolumeCallback)) {
    *object = static_cast<IAudioEndpointVolumeCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG AudioVolumeObserver::AddRef() { return ++references_; }

ULONG AudioVolumeObserver::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT AudioVolumeObserver::OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* data) {
  if (!data) return E_POINTER;
  const std::scoped_lock lock(mutex_);
  if (data->guidEventContext != context_) {
    if ((data->bMuted != 0) != lastMuted_) muteChanged_ = true;
    if (std::fabs(data->fMasterVolume - lastLevel_) >= 1e-4f) levelChanged_ = true;
  }
  lastMuted_ = data->bMuted != 0;
  lastLevel_ = data->fMasterVolume;
  return S_OK;
}

WindowsAudioOutputHardware::WindowsAudioOutputHardware() {
  check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                         IID_PPV_ARGS(&enumerator_)),
        "Audio output inventory");
}

WindowsAudioOutputHardware::~WindowsAudioOutputHardware() { stopObserving(); }

ComPtr<IAudioEndpointVolume> WindowsAudioOutputHardware::open(const std::string& device) {
  if (observedVolume_ && device == observedDevice_) return observedVolume_;
  ComPtr<IMMDevice> endpoint;
  check(enumerator_->GetDevice(output_identity_wide(device).c_str(), &endpoint),
        "Audio output lookup");
  ComPtr<IAudioEndpointVolume> volume;
  check(endpoint->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                           reinterpret_cast<void**>(volume.GetAddressOf())),
        "Audio output controls");
  return volume;
}

std::optional<AudioOutputState> WindowsAudioOutputHardware::read(const std::string& device) {
  try {
    const ComPtr<IAudioEndpointVolume> volume = open(device);
    BOOL muted = FALSE;
    float level = 0;
    DWORD support = 0;
    check(volume->GetMute(&muted), "Read output mute");
    check(volume->GetMasterVolumeLevelScalar(&level), "Read output level");
    check(volume->QueryHardwareSupport(&support), "Read output support");
    return AudioOutputState{.muted = muted != FALSE,
                            .hardwareMute = (support & kHardwareMute) != 0,
                            .hardwareVolume = (support & kHardwareVolume) != 0,
                            .level = level};
  } catch (...) {
    return std::nullopt;
  }
}

bool WindowsAudioOutputHardware::write(const AudioOutputChange& change, double value) {
  try {
    const ComPtr<IAudioEndpointVolume> volume = open(change.device);
    const GUID* context =
        observer_ && change.device == observedDevice_ ? &observer_->context() : nullptr;
    if (change.kind == AudioOutputChange::Kind::mute) {
      return SUCCEEDED(volume->SetMute(value != 0, context));
    }
    if (!std::isfinite(value) || value < 0 || value > 1) return false;
    float current = 0;
    check(volume->GetMasterVolumeLevelScalar(&current), "Current output level");
    // Raising the level is only safe while the speakers are silent.
    if (value > current) {
      BOOL muted = FALSE;
      DWORD support = 0;
      check(volume->GetMute(&muted), "Output mute before level");
      check(volume->QueryHardwareSupport(&support), "Output hardware mute before level");
      if (!muted || !(support & kHardwareMute)) return false;
    }
    return SUCCEEDED(volume->SetMasterVolumeLevelScalar(static_cast<float>(value), context));
  } catch (...) {
    return false;
  }
}

void WindowsAudioOutputHardware::stopObserving() {
  if (observedVolume_ && observer_) observedVolume_->UnregisterControlChangeNotify(observer_.Get());
  observer_.Reset();
  observedVolume_.Reset();
  observedDevice_.clear();
}

bool WindowsAudioOutputHardware::observe(const std::string& device) {
  try {
    stopObserving();
    const std::optional<AudioOutputState> state = read(device);
    if (!state) return false;
    const ComPtr<IAudioEndpointVolume> volume = open(device);
    GUID context{};
    check(CoCreateGuid(&context), "Audio ownership context");
    ComPtr<AudioVolumeObserver> observer;
    observer.Attach(new AudioVolumeObserver(state->muted, state->level, context));
    check(volume->RegisterControlChangeNotify(observer.Get()), "Observe output changes");
    observedDevice_ = device;
    observedVolume_ = volume;
    observer_ = std::move(observer);
    return true;
  } catch (...) {
    return false;
  }
}

bool WindowsAudioOutputHardware::matches(const AudioOutputChange& change) {
  if (!observer_ || change.device != observedDevice_) return false;
  return change.kind == AudioOutputChange::Kind::mute ? observer_->muteChanged()
                                                      : observer_->levelChanged();
}

std::wstring audio_journal_scope() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    throw std::runtime_error("Audio journal user");
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw std::runtime_error("Audio journal user");
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    throw std::runtime_error("Audio journal scope");
  }
  std::wstring scope = text;
  LocalFree(text);
  return scope;
}

WindowsAudioOutputJournal::WindowsAudioOutputJournal(const std::wstring& scope,
                                                     std::wstring keyPath)
    : keyPath_(std::move(keyPath)) {
  if (!valid_scope(scope)) throw std::runtime_error("Audio journal scope");
  const std::wstring name =
      L"Local\\PelmarWindowsAudioOutput-" + audio_journal_scope() + L"-" + scope;
  mutex_.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!mutex_) throw WindowsOperationError(GetLastError(), "Audio journal mutex");
}

WindowsAudioOutputJournal::~WindowsAudioOutputJournal() { release(); }

bool WindowsAudioOutputJournal::acquire() {
  if (held_) return false;
  const DWORD waited = WaitForSingleObject(mutex_.get(), 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
  held_ = true;
  if (!key_) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      release();
      return false;
    }
    key_.reset(key);
  }
  return true;
}

void WindowsAudioOutputJournal::release() {
  if (!held_) return;
  ReleaseMutex(mutex_.get());
  held_ = false;
}

std::vector<AudioOutputChange> WindowsAudioOutputJournal::load() {
  if (!held_) throw std::runtime_error("Output journal not owned");
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key_.get(), L"Lease", nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS || type != REG_BINARY || size < 1 || size > kMaxSealedBytes) {
    throw std::runtime_error("Output journal read");
  }
  Bytes sealed(size);
  status = RegQueryValueExW(key_.get(), L"Lease", nullptr, &type, sealed.data(), &size);
  if (status != ERROR_SUCCESS || type != REG_BINARY || size != sealed.size()) {
    throw std::runtime_error("Output journal read");
  }
  std::optional<Bytes> plain = unprotect_data(sealed, bytes_of(journal_entropy()));
  if (!plain) throw std::runtime_error("Output journal protection");
  const WipeOnExit wiped(*plain);
  return parse_journal(text_of(*plain));
}

void WindowsAudioOutputJournal::save(const std::vector<AudioOutputChange>& changes) {
  if (!held_) throw std::runtime_error("Output journal not owned");
  std::string plain = journal_text(changes);
  std::optional<Bytes> sealed;
  {
    const WipeOnExit wiped(plain);
    sealed = protect_data(bytes_of(plain), L"Pelmar output recovery", bytes_of(journal_entropy()));
  }
  if (!sealed) throw std::runtime_error("Output journal protection");
  if (RegSetValueExW(key_.get(), L"Lease", 0, REG_BINARY, sealed->data(),
                     static_cast<DWORD>(sealed->size())) != ERROR_SUCCESS ||
      RegFlushKey(key_.get()) != ERROR_SUCCESS) {
    throw std::runtime_error("Output journal durable save");
  }
}

bool recover_audio_output_at_startup(std::stop_token stop) {
  const ComApartment apartment;
  bool result = false;
  try {
    // Reaching the audio service can take a while early in a sign-in, and a quit must not wait
    // for it.
    if (stop.stop_requested()) return false;
    WindowsAudioOutputHardware hardware;
    WindowsAudioOutputJournal journal(L"", kAudioJournalKey);
    if (stop.stop_requested()) return false;
    AudioOutputIsolation engine(hardware, journal);
    result = engine.recover();
    audio_output_restore_pending_flag = !result;
  } catch (...) {
    audio_output_restore_pending_flag = true;
    result = false;
  }
  return result;
}

void run_audio_output(std::stop_token stop, std::shared_ptr<AudioOutputControl> control) {
  const ComApartment apartment;
  std::unique_ptr<WindowsAudioOutputHardware> hardware;
  std::unique_ptr<WindowsAudioOutputJournal> journal;
  try {
    hardware = std::make_unique<WindowsAudioOutputHardware>();
    journal = std::make_unique<WindowsAudioOutputJournal>(L"", kAudioJournalKey);
  } catch (...) {
    control->setStatus(false, false, "journalFailed");
    return;
  }
  try {
    AudioOutputIsolation engine(*hardware, *journal);
    ComPtr<IMMDeviceEnumerator> enumerator;
    AudioOutputCycle cycle(
        engine, *hardware, *control,
        [&] {
          if (!enumerator) {
            check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                   IID_PPV_ARGS(&enumerator)),
                  "Current output");
          }
          return default_output_identity(enumerator.Get());
        },
        [&] { return stop.stop_requested(); });
    while (!stop.stop_requested()) {
      cycle.run();
      for (int slice = 0; slice < kSlicesPerCycle && !stop.stop_requested(); ++slice) {
        std::this_thread::sleep_for(kCycleSlice);
      }
    }
    cycle.finish();
  } catch (...) {
    // The engine's own failures are words in the control; nothing else may leave the thread.
  }
}

}  // namespace pelmar
