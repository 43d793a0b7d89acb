/*
 * Wires up the parts of one session's screen, which hold references to each other and share one
 * status record, and takes the stream down. Stopping clears the recovery state and the waiting
 * request, releases the stream, then puts the display back if asked.
 */
#include "video/screen_session.h"

#include <thread>

namespace pelmar {
namespace {

// A mode change fails while another is settling.
constexpr Milliseconds kRestoreRetryDelay{100};

}  // namespace

ScreenSession::ScreenSession(ScreenTerms terms, ScreenHost& host,
                             std::shared_ptr<DisplayServices> displays)
    : terms_(std::move(terms)),
      host_(host),
      displays_(std::move(displays)),
      stream_(terms_, host, *displays_),
      recovery_(terms_, host, stream_, status_, displays_),
      sharing_(terms_, host, stream_, recovery_, status_),
      configurator_(terms_, host, stream_, recovery_, *displays_, deferred_),
      comparison_(terms_, host, stream_, configurator_) {
  // comparison_ is built after configurator_, so the configurator gets a callback that looks it up
  // at call time.
  configurator_.watchComparison([this] { return comparison_.active(); });
}

void ScreenSession::stopStream(bool restoreDisplay, bool releaseInBackground) {
  status_.screenRecoveryID.clear();
  status_.lastScreenFailure.reset();
  host_.markScreenStopped();
  configurator_.dropDeferredRequest();
  stream_.release(releaseInBackground);
  if (!restoreDisplay) return;

  // Blocks the calling thread between the two tries; only a second failure sets the notice.
  if (stream_.restoreDisplay() == ModeRestore::failed) {
    std::this_thread::sleep_for(kRestoreRetryDelay);
    if (stream_.restoreDisplay() == ModeRestore::failed) {
      status_.notice = "화면 해상도를 복원하지 못했어요. Windows 디스플레이 설정을 확인해 주세요.";
    }
  }
  recovery_.abandon();
  // The mode has to be restored while its display still exists.
  stream_.output().lease.reset();
  stream_.output() = {};
}

}  // namespace pelmar
