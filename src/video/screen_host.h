#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "protocol/data_link.h"

namespace pelmar {

struct ScreenFlags {
  bool isShowing() const { return screenEnabled && videoReady && !paused; }

  // False while the session serves only files.
  bool screenEnabled = false;
  // The viewer has been told of the stream.
  bool videoReady = false;
  bool paused = false;
  // The session has ended or is closing.
  bool over = false;
};

// What the screen needs of its session.
class ScreenHost {
 public:
  virtual ~ScreenHost() = default;

  // Any thread

  virtual TimePoint now() const = 0;
  virtual ScreenFlags flags() const = 0;
  // Grows whenever the stream is reset or stopped.
  virtual std::uint64_t streamGeneration() const = 0;
  // To the peer thread. The task does not run once the session is closing.
  virtual void post(std::function<void()> task, Microseconds delay) = 0;
  virtual void screenFailed(const std::string& text) = 0;

  // Peer thread: facts

  virtual std::string epoch() const = 0;
  virtual std::string trackID() const = 0;
  virtual bool announced() const = 0;
  // Neither over nor ending.
  virtual bool isLive() const = 0;
  // Announced and connected.
  virtual bool isReady() const = 0;
  // When the connection first came up.
  virtual std::optional<TimePoint> connectedAt() const = 0;
  // No offer is being made or waits for its answer.
  virtual bool signalingStable() const = 0;
  virtual bool onOwnDesktop() const = 0;
  virtual bool agentAvailable() const = 0;
  virtual bool controlAllowed() const = 0;
  // The viewer's app said that it went to the background.
  virtual bool viewerInactive() const = 0;
  // Null unless it is open.
  virtual DataLink* videoChannel() const = 0;
  // The chunked channel of an S2 session; null unless it is open.
  virtual DataLink* s2Channel() const = 0;
  // Asks the connection which candidate pair carries it. `onRoute` gets the pair's id on the peer
  // thread, unless the connection was restarted or closed meanwhile.
  virtual void requestSelectedRoute(std::function<void(std::string)> onRoute) = 0;

  // Peer thread: telling the viewer

  virtual void sendControl(std::string_view kind, Json payload) = 0;
  // As text, and only when nothing else waits on the control channel.
  virtual void sendControlIfIdle(std::string_view kind, Json payload) = 0;
  // The control channel is open and holds nothing unsent.
  virtual bool controlIdle() const = 0;
  virtual void sendFileStatus() = 0;
  // Even when it has not changed.
  virtual void resendFileStatus() = 0;
  // Also starts the capture of the reset stream; `afterDisplayFit` when the display's mode was
  // just changed to fit the viewer, so that the capture waits for the new mode to show.
  virtual void sendDisplayConfiguration(const Json& request, std::string_view result,
                                        bool afterDisplayFit) = 0;

  // Peer thread: moving input, sound and reports along with the screen

  // Gives the stream a new generation, epoch and track id.
  virtual void renewStreamIdentity() = 0;
  virtual void suspendInput() = 0;
  virtual void setScreenPaused(bool pause) = 0;
  // Calls ScreenSession::stopStream.
  virtual void stopScreenStream(bool restoreDisplay, bool releaseInBackground) = 0;
  // A screen is prepared again: turns it on and makes a new offer.
  virtual void enableScreen() = 0;
  // From now on a silent viewer of files is waited for afresh.
  virtual void markScreenStopped() = 0;
  virtual void endSession(const std::string& reason) = 0;
};

}  // namespace pelmar
