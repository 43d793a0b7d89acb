#pragma once

#include <atomic>
#include <optional>

#include "video/screen/video_configurator.h"

namespace pelmar {

// What a comparison run pins the encoder to at one frame rate.
struct ComparisonTargets {
  int fps = 0;
  std::uint32_t averageBitrateBps = 0;
  std::uint32_t keyIntervalFrames = 0;
  std::uint32_t oneSecondLimitBytes = 0;
};

// Only for 15, 30, 60, 90 and 120 frames a second.
std::optional<ComparisonTargets> frame_rate_table(std::int64_t fps);

// What the encoder's key-interval field allows, read from its description.
struct GopCapability {
  static GopCapability of(const Json& descriptor);
  bool accepts(std::uint32_t value) const;

  bool supported = false;
  bool modifiable = false;
  std::optional<std::int64_t> current, minimum, maximum, step;
  std::vector<std::int64_t> values;
};

struct ComparisonPlan {
  ComparisonTargets targets;
  // Names of what an exact comparison needs and this host lacks.
  std::vector<std::string> missing;
};

std::optional<ComparisonPlan> comparison_plan(std::int64_t fps, const GopCapability& gop);

// The viewer's comparison of the video under fixed settings: a preflight, and runs that pin the
// encoder's bitrate and key interval and are put back at their end. Peer thread only, but for
// `active`.
class VideoComparison {
 public:
  VideoComparison(const ScreenTerms& terms, ScreenHost& host, ScreenStream& stream,
                  VideoConfigurator& configurator)
      : terms_(terms), host_(host), stream_(stream), configurator_(configurator) {}

  void queryVideoSettings(const Json& message);
  void runVideoComparison(const Json& message);
  // The host ends the run; does nothing without one.
  void finishComparisonRun(std::string_view reason);
  std::optional<TimePoint> startedAt() const {
    return active_ && !persistent_ ? std::optional(startedAt_) : std::nullopt;
  }
  bool active() const { return active_; }

 private:
  std::optional<Json> accept(const Json& message, bool run);
  void begin(Json& answer, const std::string& runID, bool persistent);
  void describeRun(Json& answer);
  bool answerFinished(Json& answer, const std::string& runID);
  bool restoreVideoSettings();
  void endRun(const std::string& runID, bool ok, std::uint32_t previous);
  bool readbackMatches(const Json& readback, std::uint32_t bitrate,
                       std::uint32_t keyInterval) const;
  Json safely(const std::function<Json()>& call);

  const ScreenTerms& terms_;
  ScreenHost& host_;
  ScreenStream& stream_;
  VideoConfigurator& configurator_;

  std::atomic<bool> active_ = false;
  std::string runID_;
  bool persistent_ = false;
  TimePoint startedAt_;
  std::uint32_t previousBitrate_ = 0;
  std::uint32_t targetBitrate_ = 0;
  std::uint32_t savedKeyInterval_ = 0;
  std::uint32_t targetKeyInterval_ = 0;
  bool keyIntervalSaved_ = false;
  bool keyIntervalApplied_ = false;
  Json differences_ = Json::array();
  std::string lastRunID_, lastEpoch_, lastStatus_;
  std::uint32_t lastReadbackBitrate_ = 0;
  std::optional<TimePoint> lastPreflightAt_;
};

}  // namespace pelmar
