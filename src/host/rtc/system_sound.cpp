#include "host/system_sound.h"

#include <atomic>

#include "capture/audio_output_control.h"
#include "capture/loopback_audio.h"
#include "capture/remote_audio_request.h"
#include "host/channel_set.h"
#include "host/microphone_handlers.h"
#include "rtc_base/thread.h"

namespace pelmar {
namespace {

class SystemSound final : public SoundSource {
 public:
  void attach(const SessionView& session, ChannelSet& channels) override {
    session_.emplace(session);
    channels_ = &channels;
  }

  webrtc::AudioDeviceModule* audioDevice(webrtc::Thread& mediaThread) override {
    mediaThread_ = &mediaThread;
    if (!device_) {
      // The capture thread asks too, so it reads a flag of its own rather than the session.
      device_ = make_loopback_audio({}, control_,
                                    [permitted = permitted_] { return permitted->load(); }, {});
    }
    return device_.get();
  }

  SoundState state() const override {
    const AudioOutputControl::Status status = control_->status();
    return {.recording = device_ && device_->Recording(),
            .isolationAvailable = status.available,
            .isolated = status.active,
            .notice = status.word};
  }

  bool remoteAudioRequest(const Json& payload, Lane lane, std::int64_t notBeforeMs) override {
    if (!session_) return false;
    return request_.apply({.payload = payload,
                           .fastLane = lane == Lane::fast,
                           .sessionID = session_->features.sessionID,
                           .epoch = session_->screen.epoch,
                           .nowMs = session_->system.unixMilliseconds(),
                           .floorMs = notBeforeMs});
  }

  bool applyRemoteAudio() override {
    if (!session_ || !device_) return false;
    const SessionView& session = *session_;
    if (session.life.isOver() || session.life.ending()) return false;
    const bool wanted =
        session.allowed.audio && request_.playbackRequested() && session.screen.isShowing();
    *permitted_ = session.allowed.audio;
    control_->setWanted(wanted && request_.playbackReady() && request_.isolationRequested());
    setRecording(wanted);
    sendAudioOutputStatus();
    return wanted;
  }

  void setPaused(bool paused) override {
    if (paused) setRecording(false);
  }

  void stopRecording() override { setRecording(false); }

  std::unique_ptr<MicrophoneHandler> serveMicrophone(DataLink& link) override {
    return session_ ? make_microphone_handler(link, session_->system) : nullptr;
  }
  std::unique_ptr<MicrophoneHandler> serveMicrophoneDemand(DataLink& link) override {
    return make_microphone_demand_handler(link);
  }

 private:
  void setRecording(bool wanted) {
    if (!device_ || !mediaThread_) return;
    // WebRTC calls the device on its worker thread, and so must everybody else.
    mediaThread_->BlockingCall([&] {
      if (wanted && !device_->Recording()) device_->StartRecording();
      if (!wanted && device_->Recording()) device_->StopRecording();
    });
  }

  void sendAudioOutputStatus() {
    const SessionView& session = *session_;
    if (!request_.isolationAnnounced() || !session.life.readyAnnounced()) return;
    Json status = audio_output_status(session.features.sessionID, session.screen.epoch, state());
    if (status == lastStatus_ || !channels_->isOpen(ChannelKind::control)) return;
    channels_->sendControl("windowsAudioOutputStatus", status);
    lastStatus_ = std::move(status);
  }

  std::optional<SessionView> session_;
  ChannelSet* channels_ = nullptr;
  webrtc::Thread* mediaThread_ = nullptr;
  const std::shared_ptr<AudioOutputControl> control_ = std::make_shared<AudioOutputControl>();
  const std::shared_ptr<std::atomic<bool>> permitted_ = std::make_shared<std::atomic<bool>>(false);
  webrtc::scoped_refptr<webrtc::AudioDeviceModule> device_;
  RemoteAudioRequest request_;
  Json lastStatus_;
};

}  // namespace

std::unique_ptr<SoundSource> make_system_sound() { return std::make_unique<SystemSound>(); }

}  // namespace pelmar
