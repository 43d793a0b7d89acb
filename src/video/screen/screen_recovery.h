#pragma once

#include "video/screen/display_observer.h"
#include "video/screen/recovery_policy.h"
#include "video/screen/screen_start.h"
#include "video/screen/screen_stream.h"

namespace pelmar {

// What the viewer is told about a screen that is not running.
struct ScreenStatus {
  // Korean source text.
  std::string notice;
  // Names a rebuilt screen, which the viewer may ask for.
  std::string screenRecoveryID;
  std::optional<ScreenFailure> lastScreenFailure;
};

// Decides what becomes of a screen that failed: rebuilt in the background, waited for until its
// display is back, or given up while the files stay. Peer thread only.
class ScreenRecovery {
 public:
  ScreenRecovery(const ScreenTerms& terms, ScreenHost& host, ScreenStream& stream,
                 ScreenStatus& status, std::shared_ptr<DisplayServices> displays);
  ~ScreenRecovery();

  // For a current failure of an announced stream.
  void handleScreenFailure(const std::string& reason);
  // For a session that begins without a monitor.
  void beginStartup();
  void advanceScreenRecovery(TimePoint now);
  void followDisplayChange(TimePoint now);
  // Whether the display that a substitute stands in for is back.
  std::optional<DisplayObservation> observeOriginal();
  // The captured display as it is now, with its scale and mode.
  std::optional<DisplayObservation> observeSelected();

  bool isPreparing() const { return screenStart_ || recoveryState_.active(); }
  // Whether the viewer may turn the screen on now. It sends a spoiled start back to its beginning.
  bool allowsEnabling();
  // Gives the stream the rebuilt screen, or else prepares one. Throws.
  void provideScreen();
  bool isFollowingDisplay() const { return recoveryState_.active(); }
  // The viewer took a rebuilt screen. The last two such times space out the next rebuild's offer.
  void noteViewerRestart(TimePoint now);
  void keepFollowingDisplay() { recoveryState_.reset(); }

  void retireScreenStart();
  void abandon();

 private:
  // Null when none can be made.
  ScreenStart* beginScreenStart(std::wstring device);
  bool survivesLock(const std::string& reason);
  bool stepsDownOnQualcomm(const std::string& reason, ScreenFailure code);
  void followLostDisplay(TimePoint now);
  void stopAfterFailure(const std::string& reason, ScreenFailure code, bool recover,
                        bool keepDevice);
  void buildEncoder(ScreenStart& start);
  void publish(ScreenStart& start, TimePoint now);
  void renewOffer(ScreenStart& start);
  bool sendBackIfBroken(ScreenStart& start);
  void actOn(const DisplayObservation& observation, TimePoint now);
  void giveUp();

  const ScreenTerms& terms_;
  ScreenHost& host_;
  ScreenStream& stream_;
  ScreenStatus& status_;
  const std::shared_ptr<DisplayServices> displays_;
  DisplayObserver observer_;
  ScreenRecoveryEvents events_;
  ScreenRecoveryState recoveryState_;
  std::shared_ptr<ScreenStart> screenStart_;
  std::deque<TimePoint> viewerRestarts_;
  TimePoint nextDisplayCheckAt_;
};

}  // namespace pelmar
