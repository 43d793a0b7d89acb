#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "video/quality/visual_quality.h"

namespace pelmar {

// Four consecutive captured frames, copied, and the long edges to measure them at.
template <class Texture>
struct QualityWindow {
  struct Frame {
    Texture texture;
    std::int64_t timestampUS = 0;
  };

  // Its start time is the first frame's capture time.
  VisualQualityRequest request;
  std::vector<Frame> frames;
  QualityCandidates candidates;
};

// Gathers quality windows from the frames the encoder is given. The caller serialises every call
// (the probe's state lock); `abandon` and `admit` are called from inside.
template <class Texture>
class QualityWindowCollector {
 public:
  using Window = QualityWindow<Texture>;

  QualityWindowCollector(VisualQualityCallbacks callbacks, std::int32_t fps,
                         QualityWindowSchedule& schedule)
      : callbacks_(std::move(callbacks)), fps_(fps), schedule_(&schedule) {}

  bool busy() const { return busy_; }
  bool collecting() const { return collecting_.has_value(); }
  std::optional<Window>& ready() { return ready_; }
  QualityCandidateChoice& candidates() { return candidates_; }
  QualityWindowSchedule& schedule() { return *schedule_; }

  // One captured frame; `copy` makes the window's own copy of it, and throws when it cannot.
  // Returns true when the frame completed a window, which is then ready for measuring.
  template <class Copy>
  bool offer(std::int64_t nowUS, const VisualQualityRequest& request, std::int64_t timestampUS,
             bool native, Copy&& copy) noexcept {
    if (busy_) return false;
    if (request.generation == 0) {
      abandon(nowUS);
      return false;
    }
    if (collecting_ && (!sameVisualQualityRequest(request, collecting_->request) ||
                        nowUS - collecting_->request.startedAtUS > kQualityWindowMaxAgeUS))
      abandon(nowUS);
    try {
      if (!collecting_) {
        if (!schedule_->allowsStart(nowUS)) return false;
        if (callbacks_.admit && !callbacks_.admit(request, nowUS)) return false;
        schedule_->recordStart(nowUS);
        Window window;
        window.request = request;
        window.request.startedAtUS = timestampUS;
        window.candidates = candidates_.choose(request);
        collecting_ = std::move(window);
      }
      if (!native) {
        abandon(nowUS);
        return false;
      }
      if (!collecting_->frames.empty()) {
        const std::int64_t gap = timestampUS - collecting_->frames.back().timestampUS;
        if (gap <= 0) return false;
        if (gap > 2'000'000 / fps_) {
          abandon(nowUS);
          return false;
        }
      }
      collecting_->frames.push_back({copy(), timestampUS});
      if (collecting_->frames.size() < kQualityWindowFrames) return false;
      ready_ = std::move(collecting_);
      collecting_.reset();
      busy_ = true;
      return true;
    } catch (...) {
      abandon(nowUS);
      schedule_->notBefore = nowUS + kQualityFailurePauseUS;
      return false;
    }
  }

  // Ends the window being collected, if any, and waits 100 ms before the next.
  void abandon(std::int64_t nowUS) noexcept {
    if (!collecting_) return;
    const VisualQualityRequest request = collecting_->request;
    collecting_.reset();
    schedule_->notBefore = nowUS + kQualityRetryUS;
    if (callbacks_.abandon) {
      try {
        callbacks_.abandon(request);
      } catch (...) {
      }
    }
  }

  // The measuring thread is done with the ready window.
  void finish(QualityWindowOutcome outcome, const VisualQualityRequest& window, std::int64_t nowUS,
              bool wantsMore) {
    schedule_->notBefore = qualityNotBefore(outcome, nowUS, wantsMore, *schedule_);
    if (outcome == QualityWindowOutcome::failed) candidates_.countFailure(window);
    busy_ = false;
  }

 private:
  VisualQualityCallbacks callbacks_;
  std::int32_t fps_;
  QualityWindowSchedule* schedule_;
  std::optional<Window> collecting_;
  std::optional<Window> ready_;
  QualityCandidateChoice candidates_;
  bool busy_ = false;
};

}  // namespace pelmar
