#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "files/clipboard_service.h"
#include "files/viewer_clipboard_request.h"
#include "files/viewer_file_clipboard.h"
#include "viewer/rtc/viewer_rtc.h"
#include "viewer/session/code_approval.h"
#include "viewer/session/host_view.h"
#include "viewer/session/mac_fit_request.h"
#include "viewer/session/mac_input_source.h"
#include "viewer/session/mac_lock_status.h"
#include "viewer/session/transfer_permissions.h"
#include "viewer/session/window_link.h"

namespace pelmar {

struct ViewerSessionStatus;

// One connection in which this PC views another. The account thread makes it and queues the host's
// signals; the UI thread attaches, ticks and closes it. Held by shared ownership.
class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  enum class State { created, connecting, live, interrupted, ending, ended, failed };

  // A Mac host comes with its video route, and its signals go into the room's documents.
  ViewerSession(std::shared_ptr<ViewerAuthentication> authentication,
                std::function<void(const Json&)> sendSignal, Json iceServers,
                std::shared_ptr<ViewerMacVideo> mac = nullptr, Microseconds codeApproval = {});
  ~ViewerSession() { close(); }

  // Any thread.
  const ViewerAuthentication& authentication() const { return *authentication_; }
  // Whether the host is a Mac, which sends its screen over its own video route.
  bool macHost() const { return mac_ != nullptr; }
  ViewerSessionStatus status();
  void queue_viewer_signal(const Json& message);
  // A Mac host's document from its room, with the service time of its arrival in Unix seconds.
  // Throws "Invalid viewer document queue" when it is not one, or too many wait.
  void queue_viewer_document(std::string document, std::int64_t receivedAt);
  // The Mac host has answered the viewer's document.
  bool hostAnswered() const;
  // Stores a Mac's chosen quality for the next connection to it. Before the session is shared.
  void setQualitySaver(std::function<bool(const MacQuality&)> saver) { saver_ = std::move(saver); }
  // Another device asked this Mac for a connection: quality changes wait for a new one.
  void noteOtherDeviceRequest();
  // The password for a locked Mac, with the challenge of the snapshot. False when it could not
  // go out now.
  bool unlockMac(const std::string& challenge, const std::string& password);
  // Only the first failure counts.
  void fail(const std::string& reason);

  // UI thread. The surface has to outlive close().
  void attach(HWND surface);
  ViewerWindowCallbacks windowCallbacks();
  void tick(TimePoint now);
  void endSession();
  void close();

 private:
  ViewerSnapshot snapshot();
  bool send(std::string_view label, const Json& message);
  bool requestScreenSettings(const Json& request);
  bool requestDisplayFit(int width, int height, const DisplayFitPreference& fit);
  bool sendRequest(std::string_view kind, const std::optional<Json>& request);
  void recoverScreen(TimePoint now);

  // From the client's and the decoder's threads, which close() ends.
  ViewerRTC::Callbacks clientCallbacks();
  void receiveControl(std::string_view label, const Json& message);
  void takeVideoDescription(const Json& stream);
  void takeConnectionState(ViewerRTC::State state);
  void requestKeyFrame();

  // Clipboard text and files (viewer_session_clipboard.cpp). The buttons, on the UI thread.
  bool transferClipboard(bool fromRemote);
  void performFileClipboard(ViewerFileClipboard::Action action, HWND panel,
                            const std::string& name);
  // This PC's clipboard service asks and answers on its own thread.
  bool clipboardWanted(const std::string& id);
  void takeClipboardResult(ClipboardService::Result result);
  // The channel of the file clipboard's messages.
  std::string_view fileLabel() const;

  // With the mutex held.
  void refreshTransferPermissions();
  void importClipboard(TimePoint now);
  bool isOver() const { return state_ >= State::ended; }
  bool isEnding() const { return state_ >= State::ending; }
  void moveTo(State state, std::string failureReason = {});
  void checkDeadlines(TimePoint now);
  void refreshAudio();
  std::wstring statusLine(TimePoint now) const;

  const std::shared_ptr<ViewerAuthentication> authentication_;
  const std::shared_ptr<ViewerMacVideo> mac_;
  const std::function<void(const Json&)> sendSignal_;
  const Json iceServers_;
  // Holds the start of the time-out for connecting.
  CodeApproval approval_;
  std::atomic<bool> closed_ = false;

  // Has a lock of its own, which may be taken under the session's.
  ViewerFileClipboard fileClipboard_;

  // Never held while waiting for the client.
  std::mutex mutex_;
  ViewerClipboardRequest clipboard_{mac_ != nullptr};
  // This PC's clipboard, from attach to close.
  std::unique_ptr<ClipboardService> clipboardService_;
  // Set once, by attach.
  std::unique_ptr<ViewerVideo> video_;
  std::unique_ptr<ViewerRTC> client_;
  State state_ = State::created;
  std::string failureReason_;
  TimePoint endDeadline_;
  std::vector<Json> signals_;
  struct QueuedDocument {
    std::string text;
    std::int64_t receivedAt;
  };
  std::vector<QueuedDocument> documents_;
  std::size_t documentBytes_ = 0;
  HostView host_;
  // What the last refresh allowed, which a rebuild of the host's screen keeps.
  TransferPermissions transfers_;
  bool endedByHost_ = false;
  bool audioWanted_ = true;
  bool audioPlaying_ = false;
  bool firstFrameSeen_ = false;
  bool otherDeviceRequested_ = false;
  std::function<bool(const MacQuality&)> saver_;
  // What the Mac was last asked for, and what became of the last request.
  MacQuality macQuality_;
  std::wstring macNotice_;
  MacFitRequest macFit_;
  bool requestMacSettings(const Json& request);
  bool requestMacDisplayFit(int width, int height, const DisplayFitPreference& fit);
  MacInputSource inputSource_{authentication_->sessionId()};
  // A Mac from the device list may be locked, and unlocked from here.
  MacLockState macLock_;
  bool unlockStillWanted(const std::string& challenge);
};

// What the session has come to, copied under its lock.
struct ViewerSessionStatus {
  ViewerSession::State state;
  bool filesOnly;
  std::string failureReason;
  bool endedByHost;
};

}  // namespace pelmar
