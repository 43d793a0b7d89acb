#pragma once

#include "host/screen_control.h"

namespace pelmar {

// Decides what becomes of each message on the two control channels. One that no rule takes is
// dropped without a reply. Peer thread only.
class ControlDispatcher {
 public:
  ControlDispatcher(const SessionView& session, ViewerActivity& activity, PeerServices& services,
                    ScreenControl& screenControl);

  // Throws the JSON library's error for a member that is missing or of another type.
  void handleControl(const Json& message, Lane lane);

 private:
  void handleReliable(const Json& message);
  void handleInput(const Json& message, Lane lane);
  void answerClockProbe(const Json& probe, Lane lane);
  void fileHeartbeat();
  void viewerActivity(const Json& report);
  void curtain(const Json& request);
  void automaticFeedback(const Json& message);
  void cancelConfiguration(const Json& request);
  bool namesThisSession(const Json& message, std::string_view kind) const;

  SessionView session_;
  ViewerActivity& activity_;
  ScreenSource& screen_;
  SoundSource& sound_;
  ScreenControl& screenControl_;
  const ScreenControl::Neighbours& neighbours_;
  std::optional<TimePoint> lastClockSampleAt_;
};

}  // namespace pelmar
