#pragma once

#include <memory>
#include <string>

#include "host/session_view.h"
#include "protocol/channel_message.h"
#include "protocol/data_link.h"

namespace webrtc {
class AudioDeviceModule;
class Thread;
}  // namespace webrtc

namespace pelmar {

class ChannelSet;

struct SoundState {
  bool recording = false;
  // Whether the PC's own speakers can be, and are, silenced while the viewer listens.
  bool isolationAvailable = false;
  bool isolated = false;
  std::string notice;
};

// Serves one of the viewer's two microphone channels. Destroying it stops its sound.
class MicrophoneHandler {
 public:
  virtual ~MicrophoneHandler() = default;
  virtual void receive(ByteSpan message) = 0;
  // A text message, where only binary ones are spoken.
  virtual void receiveText() {}
  // False once the channel is finished.
  virtual bool tick(bool microphoneAllowed) = 0;
  // The channel is closing. Must not wait.
  virtual void stop() = 0;
};

// The PC's sound for the viewer and the viewer's microphone for the PC. This base class is a PC
// with neither. Peer thread only.
class SoundSource {
 public:
  virtual ~SoundSource() = default;

  // Called once, before anything else.
  virtual void attach(const SessionView&, ChannelSet&) {}
  // Recording starts and stops on `mediaThread`. With null the audio track stays silent.
  virtual webrtc::AudioDeviceModule* audioDevice(webrtc::Thread& /*mediaThread*/) {
    return nullptr;
  }

  virtual SoundState state() const { return {}; }
  // Reads the viewer's wishes from a heartbeat. True when they changed.
  virtual bool remoteAudioRequest(const Json& /*payload*/, Lane, std::int64_t /*notBeforeMs*/) {
    return false;
  }
  // Brings recording and isolation into line with the session. Returns whether the track plays.
  virtual bool applyRemoteAudio() { return false; }
  virtual void setPaused(bool) {}
  virtual void stopRecording() {}

  // The link outlives its handler. With null the channel is refused.
  virtual std::unique_ptr<MicrophoneHandler> serveMicrophone(DataLink&) { return nullptr; }
  virtual std::unique_ptr<MicrophoneHandler> serveMicrophoneDemand(DataLink&) { return nullptr; }
};

}  // namespace pelmar
