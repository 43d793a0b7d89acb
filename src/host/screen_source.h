#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "host/captured_display.h"
#include "host/session_features.h"
#include "host/session_view.h"

namespace webrtc {
class VideoEncoderFactory;
class VideoTrackSourceInterface;
}  // namespace webrtc

namespace pelmar {

class ScreenControl;

// The stream as it runs, or is ready to.
struct StreamInfo {
  CapturedDisplay display;
  // The display's size, fitted to the target long edge.
  int pixelWidth = 0;
  int pixelHeight = 0;
  VideoConfiguration video;
  std::string adapterName;
  std::uint32_t adapterVendor = 0;
  // The S2 or realtime sender's current rate; 0 on the other paths.
  int adaptiveBitrate = 0;
  // The last statistics sample, or null.
  Json sample;
  TimePoint sampledAt;
};

// What the viewer may choose from. Slow to find out.
struct ScreenChoices {
  struct Output {
    std::uint32_t id = 0;
    int width = 0;
    int height = 0;
  };

  std::vector<Output> outputs;
  // The capture is on the virtual display, and its service is not running.
  bool fitUnavailable = false;
  // The monitor layout permits scaling, and the leased display can be scaled.
  bool scalable = false;
  std::optional<int> dpiPercent;
  bool hasStreamEncoder = false;
  // {"fields": {...}} with the encoder's and the sender's settings, or null.
  Json advancedSettings;
};

// How the screen is faring.
struct ScreenProgress {
  // A start or a recovery is under way.
  bool preparing = false;
  // A substitute display is captured because the selected one went away.
  bool recoveryCapture = false;
  bool holdsDisplayLease = false;
  bool automaticVideo = false;
  // Set while a comparison run that times out is active and not finished.
  std::optional<TimePoint> comparisonStartedAt;
  // Any run, also one that does not time out.
  bool comparisonActive = false;
  std::string notice;
  std::string recoveryID;
  std::optional<int> failureCode;
};

struct CurtainState {
  bool available = false;
  bool active = false;
};

enum class CursorMode { unknown = 0, separate = 1, inFrames = 2 };
enum class DisplayRestore { restored, failed, unavailable };

enum class ScreenRequest {
  screenSharing,
  comparisonPreflight,
  comparison,
  configure,
  s2Control,
  displayFit
};

struct AutomaticFeedback {
  std::int64_t sequence = 0;
  Microseconds decodeTime{};
  Microseconds period{};
  TimePoint arrivedAt;
  std::optional<std::int64_t> videoBytes;
};

// Everything that gets the picture to the viewer: capture, encoders, send paths, display fit and
// curtain. This base class is a PC with no screen to show. Called on the peer thread, except for
// `curtain` and the four stopping steps, which Peer::close calls once that thread has gone quiet.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // The way back into the session. Called once, before anything else.
  virtual void attach(ScreenControl&) {}

  // Starting

  // Whether no active display has a monitor. May throw.
  virtual bool lacksPhysicalDisplay() { return true; }
  // Gets a display in the background while the session starts without one.
  virtual void beginScreenStart() {}
  virtual void prepareScreen() { throw std::runtime_error("No active primary monitor was found."); }
  virtual bool deviceLost() const { return false; }
  // Makes the captured display the one that recovery returns to.
  virtual void keepRecoveryTarget() {}
  // For a session with a video track. Null for none.
  virtual std::unique_ptr<webrtc::VideoEncoderFactory> makeEncoderFactory();
  virtual webrtc::VideoTrackSourceInterface* trackSource() { return nullptr; }
  // Also forgets the recovery target.
  virtual void startStream() {}
  virtual void startCapture(int /*flag*/) {}

  // Describing

  // Empty until a screen is prepared.
  virtual std::optional<StreamInfo> stream() const { return std::nullopt; }
  virtual ScreenChoices choices() { return {}; }
  virtual ScreenProgress progress() const { return {}; }
  virtual Json video_description() const { return nullptr; }
  virtual CursorMode cursorMode() const { return CursorMode::unknown; }
  virtual bool frameDelivered() const { return false; }

  // Running

  virtual void pumpVideo() {}
  virtual void sendStatistics() {}
  virtual void setPaused(bool) {}
  virtual void noteInteractiveInput() {}
  virtual void traceSlowTask(std::string_view /*name*/, Microseconds) noexcept {}

  // The viewer's requests

  virtual void handleRequest(ScreenRequest, const Json& /*payload*/) {}
  virtual void handleRealtimeFeedback(ByteSpan) {}
  virtual void handleAutomaticFeedback(const AutomaticFeedback&) {}
  // Both are ignored unless they name the current offer, or the pending request.
  virtual void requestKeyFrame(const std::string& /*offerID*/) {}
  virtual void cancelConfiguration(const std::string& /*requestID*/, const std::string& /*epoch*/) {
  }
  // Does nothing unless a run is active.
  virtual void finishComparisonRun(std::string_view /*reason*/) {}

  // Recovering

  virtual void handleScreenFailure(const std::string& /*text*/) {}
  // Polls the observation of the selected display and keeps a finished one.
  virtual void observeSelectedDisplay() {}
  // Whether the original display is present. Empty while the observation is running.
  virtual std::optional<bool> observeOriginalDisplay() { return std::nullopt; }
  virtual void advanceScreenRecovery(TimePoint) {}
  virtual void followDisplayChange(TimePoint) {}
  virtual void clearNotice() {}

  // The curtain. Requests are ignored while there is none.

  virtual CurtainState curtain() const { return {}; }
  virtual void requestCurtain(bool /*on*/) {}
  virtual void sendCurtainStatus(const std::string& /*notice*/) {}

  // Stopping

  virtual void retireScreenStart() {}
  virtual void stopStream(bool /*restoreDisplay*/, bool /*releaseInBackground*/) {}
  virtual void dropCurtain() {}
  virtual void stopCapture() {}
  virtual void stopEncoder() {}
  // `restored` also when nothing was changed.
  virtual DisplayRestore restoreDisplay() { return DisplayRestore::restored; }
};

// Reports a task that kept the peer thread, and with it the video, waiting.
class [[nodiscard]] SlowTaskTrace {
 public:
  SlowTaskTrace(ScreenSource& screen, std::string_view name) : screen_(screen), name_(name) {}
  SlowTaskTrace(const SlowTaskTrace&) = delete;
  SlowTaskTrace& operator=(const SlowTaskTrace&) = delete;
  ~SlowTaskTrace() {
    const Microseconds elapsed = monotonic_now() - startedAt_;
    if (elapsed >= kSlow) screen_.traceSlowTask(name_, elapsed);
  }

 private:
  static constexpr Milliseconds kSlow{40};

  ScreenSource& screen_;
  const std::string_view name_;
  const TimePoint startedAt_ = monotonic_now();
};

}  // namespace pelmar
