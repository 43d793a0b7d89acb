#pragma once

#include "protocol/screen_sharing_history.h"
#include "video/screen/screen_recovery.h"

namespace pelmar {

// The viewer's switch for the screen, by which it also takes a rebuilt one. Peer thread only.
class ScreenSharing {
 public:
  ScreenSharing(const ScreenTerms& terms, ScreenHost& host, ScreenStream& stream,
                ScreenRecovery& recovery, ScreenStatus& status)
      : terms_(terms), host_(host), stream_(stream), recovery_(recovery), status_(status) {}

  void handleScreenSharing(const Json& request);

 private:
  // These return the answer's result.
  std::string_view carryOut(const Json& request, bool enabled);
  std::string_view disable();
  std::string_view enable();

  void failEnabling(ScreenFailure code, bool wasFollowing, bool hadVirtualDisplay);
  // The answer goes on "control-reliable" as {"screenSharingChanged": {"_0": payload}}.
  void sendReliableControl(Json payload);

  const ScreenTerms& terms_;
  ScreenHost& host_;
  ScreenStream& stream_;
  ScreenRecovery& recovery_;
  ScreenStatus& status_;
  ScreenSharingHistory history_;
  TimePoint nextChangeAt_;
};

}  // namespace pelmar
