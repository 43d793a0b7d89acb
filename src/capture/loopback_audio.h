#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/audio/audio_device.h"
#include "api/scoped_refptr.h"
#include "capture/audio_output_control.h"

namespace pelmar {

// A failed Core Audio call: its step and its HRESULT.
struct AudioEndpointError : std::runtime_error {
  AudioEndpointError(const char* step, std::uint32_t code) : std::runtime_error(step), code(code) {}
  std::uint32_t code;
};

// The PC's sound, as WebRTC's audio device for one session: whatever plays on the default output,
// captured by loopback and handed over as 10 ms of 48 kHz stereo on a steady timer. It plays
// nothing and has no microphone. WebRTC's worker thread calls it; the capture thread is its own.
class LoopbackAudio : public webrtc::AudioDeviceModule {
 public:
  using FailureReporter = std::function<void(const std::string&)>;
  using PermissionCheck = std::function<bool()>;
  using PcmSink = std::function<void(std::span<const std::int16_t>, std::int64_t captureUs)>;

  LoopbackAudio(FailureReporter reportFailure, std::shared_ptr<AudioOutputControl> control,
                PermissionCheck permitted, PcmSink sink);
  ~LoopbackAudio() override;

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delayMS) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  int32_t GetPlayoutUnderrunCount() const override;
  std::optional<Stats> GetStats() const override;

  // Tells isolation which output is being captured; empty while none is.
  void publishIdentity(const std::string& identity);

 private:
  friend void run_loopback_capture(LoopbackAudio& audio, std::stop_token stop);

  bool permitted() const;
  void deliver(std::span<const std::int16_t> samples, std::int64_t stampNs, std::int64_t nowNs);

  FailureReporter reportFailure_;
  PermissionCheck permitted_;
  PcmSink sink_;
  // Guards the transport and each delivery, so that no chunk reaches a transport after it has
  // been replaced.
  std::mutex mutex_;
  webrtc::AudioTransport* transport_ = nullptr;
  std::atomic<bool> initialized_ = false;
  std::atomic<bool> recordingInitialized_ = false;
  std::atomic<bool> recording_ = false;
  std::jthread capture_;
  std::jthread audioOutput_;
  std::shared_ptr<AudioOutputControl> control_;
};

webrtc::scoped_refptr<webrtc::AudioDeviceModule> make_loopback_audio(
    LoopbackAudio::FailureReporter reportFailure, std::shared_ptr<AudioOutputControl> control,
    LoopbackAudio::PermissionCheck permitted, LoopbackAudio::PcmSink sink);

// The nanoseconds of the performance counter, the clock of Core Audio's packet positions.
std::int64_t performance_counter_ns();

}  // namespace pelmar
