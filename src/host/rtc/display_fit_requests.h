#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "display/mode_lease.h"
#include "host/window_follow_up.h"
#include "protocol/display_fit_request.h"
#include "video/screen_session.h"

namespace pelmar {

// The viewer's "displayFit" requests: when they may run, planning and applying them on the
// captured display's lease, the restart of the stream and the answers. Peer thread only.
class DisplayFitRequests final : public DeferredRequestKind {
 public:
  DisplayFitRequests(const ScreenTerms& terms, ScreenHost& host, ScreenSession& screen,
                     DisplayServices& displays, WindowFollowUp& windowFollowUp)
      : terms_(terms),
        host_(host),
        screen_(screen),
        displays_(displays),
        windowFollowUp_(windowFollowUp) {}

  void changeDisplay(const Json& request);
  const std::optional<DisplayFitState>& rememberedFit() const;

 private:
  // What the virtual display has to do for a request: be made in the request's size (refit), and
  // take the capture over from the display that cannot be fitted (switch).
  struct VirtualStep {
    bool refit = false;
    bool switchDisplay = false;
    ModeSize size;
  };

  DisplayModeLease* lease() const;
  // The screen captures the virtual display because no physical one was usable.
  bool capturesHeadless() const;
  VirtualStep planVirtualStep(const DisplayFitRequest& request, DisplayModeLease& fitted,
                              const DisplayFitPlan& plan) const;
  // Refits the virtual display or moves the capture onto it, and plans the request again there.
  // False when that failed and the request has been answered.
  bool moveToVirtualDisplay(const Json& request, const DisplayFitRequest& parsed,
                            const VirtualStep& step, DisplayFitPlan& plan);
  // Answers a request of either kind that waits for its turn, and forgets it.
  void dropDeferredRequest() { screen_.deferred().dropDeferredRequest(); }
  void runDeferred(const Json& request) override { changeDisplay(request); }
  void answerDeferred(const Json& request, std::string_view status,
                      std::string_view result) override {
    answerConfiguration(request, status, result, parse_display_fit_request(request));
  }
  void rememberDisplayFit();
  void answerConfiguration(const Json& request, std::string_view status, std::string_view result,
                           const std::optional<DisplayFitRequest>& parsed = std::nullopt);

  const ScreenTerms& terms_;
  ScreenHost& host_;
  ScreenSession& screen_;
  DisplayServices& displays_;
  // A borderless full-screen window of another program, stretched over the fitted display again.
  WindowFollowUp& windowFollowUp_;
  std::atomic<std::uint64_t> displayChangeCount_ = 0;
};

}  // namespace pelmar
