#pragma once

#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <string>

#include "base/com.h"
#include "base/handles.h"
#include "capture/audio_output_isolation.h"

namespace pelmar {

// Notices changes of an output's mute and level that were not this program's own.
class AudioVolumeObserver : public IAudioEndpointVolumeCallback {
 public:
  AudioVolumeObserver(bool muted, float level, const GUID& context)
      : lastMuted_(muted), lastLevel_(level), context_(context) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnNotify(AUDIO_VOLUME_NOTIFICATION_DATA* data) override;

  const GUID& context() const { return context_; }
  bool muteChanged() const { return muteChanged_; }
  bool levelChanged() const { return levelChanged_; }

 private:
  virtual ~AudioVolumeObserver() = default;

  std::atomic<ULONG> references_ = 1;
  std::mutex mutex_;
  bool lastMuted_;
  float lastLevel_;
  const GUID context_;
  std::atomic<bool> muteChanged_ = false;
  std::atomic<bool> levelChanged_ = false;
};

// The default output's mute and master level through Core Audio. Its thread's apartment only.
class WindowsAudioOutputHardware : public AudioOutputHardware {
 public:
  WindowsAudioOutputHardware();
  ~WindowsAudioOutputHardware() override;

  std::optional<AudioOutputState> read(const std::string& device) override;
  bool write(const AudioOutputChange& change, double value) override;
  bool observe(const std::string& device) override;
  bool matches(const AudioOutputChange& change) override;

 private:
  ComPtr<IAudioEndpointVolume> open(const std::string& device);
  void stopObserving();

  ComPtr<IMMDeviceEnumerator> enumerator_;
  ComPtr<IAudioEndpointVolume> observedVolume_;
  ComPtr<AudioVolumeObserver> observer_;
  std::string observedDevice_;
};

// The journal under HKCU, sealed with DPAPI, and a named mutex for one holder per user and logon
// session.
class WindowsAudioOutputJournal final : public AudioOutputJournal {
 public:
  WindowsAudioOutputJournal(const std::wstring& scope, std::wstring keyPath);
  ~WindowsAudioOutputJournal() override;

  bool acquire() override;
  void release() override;
  std::vector<AudioOutputChange> load() override;
  void save(const std::vector<AudioOutputChange>& changes) override;

 private:
  Handle mutex_;
  RegistryKey key_;
  bool held_ = false;
  std::wstring keyPath_;
};

constexpr const wchar_t* kAudioJournalKey = L"Software\\PelmarWindows\\AudioOutputRecovery";

// The process user's SID, which keeps two users' journal locks apart.
std::wstring audio_journal_scope();

}  // namespace pelmar
