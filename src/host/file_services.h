#pragma once

#include "base/bytes.h"
#include "base/preferences.h"
#include "host/session_view.h"

namespace pelmar {

class ChannelSet;
class FileIntake;

struct FileRights {
  bool read = false;
  bool write = false;
  bool resumesTransfers = false;
};

// File transfer, the media library and the clipboard of one session. This base class shares
// nothing. Peer thread only, but for `stop`.
class FileServices {
 public:
  virtual ~FileServices() = default;

  // Called once, before anything else. Workers post their output to the intake.
  virtual void attach(const SessionView&, ChannelSet&, FileIntake&, std::shared_ptr<TaskQueue>) {}

  // Both apply the user's folders and switches, and return whether the viewer's rights changed.
  virtual bool refreshFiles(const HostPreferences&) { return false; }
  virtual bool refreshMedia(const HostPreferences&) { return false; }
  virtual FileRights rights() const { return {}; }
  // False when there is no clipboard to share.
  virtual bool startClipboard() { return false; }

  // A message of the "files" channel, and a request of the "media-library" channel.
  virtual void handle_files_message(ByteSpan) {}
  virtual void handle_media_library_message(ByteSpan) {}
  virtual void handleClipboard(const Json&) {}
  // Both send what waits for their channel, as far as it takes it.
  virtual void flushFiles() {}
  virtual void flushMedia() {}
  // The time in which the screen was paused does not count towards a stall.
  virtual void discountPause(Microseconds) {}

  // Joins the workers. Called by Peer::close once the peer thread has gone quiet.
  virtual void stop() {}
};

}  // namespace pelmar
