#pragma once

#include "host/display_watch.h"
#include "host/permission_keeper.h"
#include "host/pointer_reporter.h"
#include "host/session_limits.h"

namespace pelmar {

constexpr const char* kSessionChangedText =
    "연결 상태가 바뀌었어요. 현재 접속 상태를 확인해 주세요.";

// Starts, pauses, withholds and stops the screen, and moves input, sound and reports along with it.
// Also what a ScreenSource calls back. Peer thread only, but for `screenFailed`.
class ScreenControl {
 public:
  struct Neighbours {
    SessionLifecycle& life;
    SessionLimits& limits;
    PeerLink& link;
    ChannelSet& channels;
    SessionInput& input;
    PermissionKeeper& permissions;
    std::shared_ptr<TaskQueue> tasks;
  };

  ScreenControl(const SessionView& session, ScreenState& state, PeerServices& services,
                Neighbours neighbours);

  // Before the offer. A session with session modes may come out of it without a screen.
  void prepare();
  // Does nothing until the connection and its channels are up; then once for each stream.
  void announceReady();
  void supervise(TimePoint now);

  // A withheld screen stays paused.
  void setScreenPaused(bool pause);
  bool withholdScreen();
  bool resumeScreen();
  // Keeps the file connection. Returns the text for the user.
  std::string stopScreenStep();
  void stopScreenStream(bool restoreDisplay, bool releaseInBackground);
  // The viewer's own end: stops everything at once, says so, and ends when that has left.
  void releaseScreen();
  // Tries a second time, because a mode change fails while another is settling.
  void restoreDisplay();

  // Goes to the screen's recovery, or ends a session that cannot live without its screen.
  void screenFailed(const std::string& text);
  // `screenFailed` for a thread that may outlive the session, such as an encoder's that WebRTC
  // owns. It holds only a weak reference to the session's tasks, and posts.
  std::function<void(std::string)> screenFailureReporter();

  // For the ScreenSource

  // A screen is prepared again in a session that had none, or a rebuilt one is taken over.
  void enableScreen();
  // Gives the stream a new identity after its size or encoder changed.
  void resetStream();
  // Answers a display or video request and takes the session over to the reset stream.
  void sendDisplayConfiguration(const Json& request, std::string_view result, int captureFlag);

  const SessionView& session() const { return session_; }
  std::optional<TimePoint> announcedAt() const { return announcedAt_; }
  const Neighbours& neighbours() const { return neighbours_; }
  WindowFollowUp& windowFollowUp() { return pointer_.windowFollowUp(); }

 private:
  bool startsWithoutDisplay();
  bool isGpuLoss(const std::exception& error) const;
  void startStream(const StreamInfo& stream);
  void finishRelease(TimePoint drainDeadline);

  SessionView session_;
  ScreenState& state_;
  ScreenSource& screen_;
  SoundSource& sound_;
  FileServices& files_;
  const Neighbours neighbours_;
  PointerReporter pointer_;
  DisplayWatch displayWatch_;
  TimePoint pausedAt_;
  std::optional<TimePoint> announcedAt_;
};

}  // namespace pelmar
