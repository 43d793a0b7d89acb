#pragma once

#include <memory>
#include <string>

#include "shell/account_client.h"

namespace pelmar {

const wchar_t* viewer_decoder_unavailable_text();

// Opens a window for the outbound session, follows it, and tells how it ended. UI thread.
class ViewerHost {
 public:
  ViewerHost(WindowPages& pages, AccountClient& account) : pages_(pages), account_(account) {}
  ViewerHost(const ViewerHost&) = delete;
  ViewerHost& operator=(const ViewerHost&) = delete;
  ~ViewerHost() { closeViewer(); }

  // Null when no viewer is open.
  OutboundViewer* viewer() const { return viewer_.get(); }
  void openViewer();
  void pollViewer();
  void closeViewer();

 private:
  void showOutcome(const OutboundViewer::Status& status);

  WindowPages& pages_;
  AccountClient& account_;
  std::unique_ptr<OutboundViewer> viewer_;
  bool connectedAnnounced_ = false;
};

}  // namespace pelmar
