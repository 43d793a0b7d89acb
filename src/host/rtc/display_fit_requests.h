#pragma once

#include <optional>
#include <string>

#include "display/mode_lease.h"
#include "host/display_request_slot.h"
#include "host/window_follow_up.h"
#include "protocol/display_fit_request.h"
#include "video/screen_session.h"

namespace pelmar {

// The viewer's "displayFit" requests: when they may run, planning and applying them on the
// captured display's lease, the restart of the stream and the answers. Peer thread only.
class DisplayFitRequests {
 public:
  DisplayFitRequests(const ScreenTerms& terms, ScreenHost& host, ScreenSession& screen,
                     WindowFollowUp& windowKeeper)
      : terms_(terms), host_(host), screen_(screen), windowKeeper_(windowKeeper) {}

  void changeDisplay(const Json& request);
  // Answers a request that waits for its turn, and forgets it.
  void dropDeferredRequest();
  const std::optional<DisplayFitState>& rememberedFit() const { return rememberedFit_; }

 private:
  DisplayModeLease* lease() const;
  // The screen captures the virtual display because no physical one was usable.
  bool capturesHeadless() const;
  bool deferDisplayRequest(const Json& request);
  void rememberDisplayFit();
  void answerConfiguration(const Json& request, std::string_view status, std::string_view result,
                           const std::optional<DisplayFitRequest>& parsed = std::nullopt);

  const ScreenTerms& terms_;
  ScreenHost& host_;
  ScreenSession& screen_;
  // A borderless full-screen window of another program, stretched over the fitted display again.
  WindowFollowUp& windowKeeper_;
  DisplayRequestSlot deferred_;
  std::optional<DisplayFitState> rememberedFit_;
  std::string rememberedWord_;
};

}  // namespace pelmar
