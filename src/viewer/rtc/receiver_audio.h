/*
 * Wraps the Windows Core Audio device module so that WebRTC can play sound but finds nothing to
 * record from. Playout calls go to inner_ and return its result. Recording and microphone calls
 * are answered here without reaching inner_, as are attempts to change the speaker's volume or
 * mute. A plain question gets a successful "false" through no(), while a request that cannot be
 * met fails with kRefused. Reference counting is left to a wrapper such as the one
 * webrtc::make_ref_counted provides.
 */
#pragma once

#include "api/audio/audio_device.h"
#include "api/environment/environment_factory.h"
#include "base/error.h"
#include "modules/audio_device/include/audio_device_factory.h"

namespace pelmar {

// Core Audio for playing only. It is made and released on a thread that has entered COM.
class ReceiverAudio : public webrtc::AudioDeviceModule {
 public:
  // inner_ is already built when this body runs. If it is null the constructor throws, and the
  // destructor, which uses inner_ without a test, does not run.
  ReceiverAudio() { require(inner_ != nullptr, "Windows audio output unavailable"); }
  ~ReceiverAudio() override {
    // Playout stops first, so that the callback is not removed while the device is still asking it
    // for samples.
    inner_->StopPlayout();
    inner_->RegisterAudioCallback(nullptr);
    inner_->Terminate();
  }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    return inner_->ActiveAudioLayer(layer);
  }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* callback) override {
    return inner_->RegisterAudioCallback(callback);
  }
  int32_t Init() override { return inner_->Init(); }
  bool Initialized() const override { return inner_->Initialized(); }
  int32_t Terminate() override {
    // Ends a running playout before the module is shut down, in the same order as the destructor.
    inner_->StopPlayout();
    return inner_->Terminate();
  }
  int16_t PlayoutDevices() override { return inner_->PlayoutDevices(); }
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override {
    return inner_->PlayoutDeviceName(index, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t index) override { return inner_->SetPlayoutDevice(index); }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override {
    return inner_->SetPlayoutDevice(device);
  }
  int32_t PlayoutIsAvailable(bool* available) override {
    return inner_->PlayoutIsAvailable(available);
  }
  int32_t InitPlayout() override { return inner_->InitPlayout(); }
  bool PlayoutIsInitialized() const override { return inner_->PlayoutIsInitialized(); }
  int32_t StartPlayout() override { return inner_->StartPlayout(); }
  int32_t StopPlayout() override { return inner_->StopPlayout(); }
  bool Playing() const override { return inner_->Playing(); }
  int32_t InitSpeaker() override { return inner_->InitSpeaker(); }
  bool SpeakerIsInitialized() const override { return inner_->SpeakerIsInitialized(); }
  int32_t SpeakerVolume(uint32_t* volume) const override { return inner_->SpeakerVolume(volume); }
  int32_t MaxSpeakerVolume(uint32_t* volume) const override {
    return inner_->MaxSpeakerVolume(volume);
  }
  int32_t MinSpeakerVolume(uint32_t* volume) const override {
    return inner_->MinSpeakerVolume(volume);
  }
  int32_t SpeakerMute(bool* on) const override { return inner_->SpeakerMute(on); }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return inner_->StereoPlayoutIsAvailable(available);
  }
  int32_t SetStereoPlayout(bool on) override { return inner_->SetStereoPlayout(on); }
  int32_t StereoPlayout(bool* on) const override { return inner_->StereoPlayout(on); }
  int32_t PlayoutDelay(uint16_t* ms) const override { return inner_->PlayoutDelay(ms); }
  int32_t GetPlayoutUnderrunCount() const override { return inner_->GetPlayoutUnderrunCount(); }
  std::optional<Stats> GetStats() const override { return inner_->GetStats(); }

  // The speaker can be read but not changed.
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return no(available); }
  // The question succeeds and the answer is false, unlike the two setters below, which fail.
  int32_t SpeakerMuteIsAvailable(bool* available) override { return no(available); }
  int32_t SetSpeakerVolume(uint32_t) override { return kRefused; }
  int32_t SetSpeakerMute(bool) override { return kRefused; }

  // There is no microphone.
  int16_t RecordingDevices() override { return 0; }
  // Nothing can be recording, so a stop is already fulfilled and reports success.
  int32_t StopRecording() override { return 0; }
  int32_t RecordingIsAvailable(bool* available) override { return no(available); }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override { return no(available); }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return no(available); }
  int32_t StereoRecordingIsAvailable(bool* available) const override { return no(available); }
  int32_t StereoRecording(bool* on) const override { return no(on); }
  // These requests fail without changing any state, which is why RecordingIsInitialized, Recording
  // and MicrophoneIsInitialized can answer with a constant false.
  int32_t SetRecordingDevice(uint16_t) override { return kRefused; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return kRefused; }
  int32_t InitRecording() override { return kRefused; }
  int32_t StartRecording() override { return kRefused; }
  int32_t InitMicrophone() override { return kRefused; }
  int32_t SetMicrophoneVolume(uint32_t) override { return kRefused; }
  int32_t SetMicrophoneMute(bool) override { return kRefused; }
  int32_t SetStereoRecording(bool) override { return kRefused; }
  int32_t EnableBuiltInAEC(bool) override { return kRefused; }
  int32_t EnableBuiltInAGC(bool) override { return kRefused; }
  int32_t EnableBuiltInNS(bool) override { return kRefused; }
  // These have a value to give back, so refuse clears it before failing and the caller is not left
  // with an unset variable.
  int32_t MicrophoneVolume(uint32_t* volume) const override { return refuse(volume); }
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override { return refuse(volume); }
  int32_t MinMicrophoneVolume(uint32_t* volume) const override { return refuse(volume); }
  int32_t MicrophoneMute(bool* on) const override { return refuse(on); }
  int32_t RecordingDeviceName(uint16_t, char* name, char* guid) override {
    return refuse(name, guid);
  }
  bool RecordingIsInitialized() const override { return false; }
  bool Recording() const override { return false; }
  bool MicrophoneIsInitialized() const override { return false; }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }

 private:
  // WebRTC's audio device calls return 0 for success and -1 for failure.
  static constexpr int32_t kRefused = -1;

  // A successful call whose answer is false. The pointer is written without a test, so it must not
  // be null.
  static int32_t no(bool* answer) {
    *answer = false;
    return 0;
  }
  // Sets each output that is not null to its type's zero, then fails. A volume becomes 0 and a
  // mute flag false; for a name or guid only the first character is written, which makes it an
  // empty string.
  static int32_t refuse(auto*... outputs) {
    ((outputs ? void(*outputs = {}) : void()), ...);
    return kRefused;
  }

  // Declared before inner_ because members are built in this order and inner_ is made from it. On
  // destruction inner_ goes first.
  const webrtc::Environment environment_ = webrtc::CreateEnvironment();
  const webrtc::scoped_refptr<AudioDeviceModule> inner_ =
      webrtc::CreateWindowsCoreAudioAudioDeviceModule(environment_, /*automatic_restart=*/true);
};

}  // namespace pelmar
