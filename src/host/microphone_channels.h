#pragma once

#include "host/sound_source.h"

namespace pelmar {

// The two channels that a viewer may open, both for its microphone. Peer thread only.
class MicrophoneChannels {
 public:
  MicrophoneChannels(const SessionView& session, SessionLifecycle& life, SoundSource& sound)
      : session_(session), life_(life), sound_(sound) {}

  bool microphoneAllowed() const;

  // Closes any channel that it does not take.
  void offer(std::unique_ptr<DataLink> link);
  void tick();
  void clear();

 private:
  struct MicrophoneChannel {
    std::unique_ptr<DataLink> link;
    std::unique_ptr<MicrophoneHandler> handler;
  };

  SessionView session_;
  SessionLifecycle& life_;
  SoundSource& sound_;
  std::optional<MicrophoneChannel> microphoneDemandChannel_;
  std::optional<MicrophoneChannel> microphoneChannel_;
};

}  // namespace pelmar
