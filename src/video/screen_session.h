#pragma once

#include "video/screen/screen_sharing.h"
#include "video/screen/video_comparison.h"
#include "video/screen/video_configurator.h"

namespace pelmar {

// The screen of one session, from the display to the video channel. Peer thread only. `host` must
// outlive it.
class ScreenSession {
 public:
  ScreenSession(ScreenTerms terms, ScreenHost& host, std::shared_ptr<DisplayServices> displays);

  // The session's half of ScreenHost::stopScreenStream. With `restoreDisplay` the display is put
  // back and forgotten; without, a later start returns to it.
  void stopStream(bool restoreDisplay, bool releaseInBackground);

  ScreenStream& stream() { return stream_; }
  ScreenRecovery& recovery() { return recovery_; }
  ScreenSharing& sharing() { return sharing_; }
  VideoConfigurator& configurator() { return configurator_; }
  // The one display-fit or video request that waits for the display to settle.
  DeferredRequest& deferred() { return deferred_; }
  VideoComparison& comparison() { return comparison_; }
  const VideoComparison& comparison() const { return comparison_; }
  const ScreenStatus& status() const { return status_; }
  void clearNotice() { status_.notice.clear(); }

 private:
  const ScreenTerms terms_;
  ScreenHost& host_;
  const std::shared_ptr<DisplayServices> displays_;
  ScreenStatus status_;
  DeferredRequest deferred_;
  ScreenStream stream_;
  ScreenRecovery recovery_;
  ScreenSharing sharing_;
  VideoConfigurator configurator_;
  VideoComparison comparison_;
};

}  // namespace pelmar
