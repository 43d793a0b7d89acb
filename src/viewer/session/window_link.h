#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode/viewer_video.h"
#include "files/viewer_file_clipboard.h"
#include "viewer/session/screen_requests.h"

// All that a viewer window knows of its session, and all that it can ask of it.
namespace pelmar {

struct ViewerSnapshot {
  // Whether the host lets this viewer use a capability such as "audio" right now.
  bool allows(std::string_view capability) const {
    return live && !capabilities.is_null() && json_bool(capabilities, "screenLocked") != true &&
           json_bool(capabilities.at("capabilities"), capability) == true;
  }

  std::string hostName;
  ViewerVideoStatistics statistics;
  // The host's description of its screen. Null until it matches the video stream.
  Json capabilities;
  std::uint64_t videoRestart = 0;
  Json cursorMessage;
  VideoSettings video;
  DisplayFitPreference fit;
  // Whether the host's sound is being played here. The sound buttons follow the window's own
  // choice and what the host offers.
  bool audioPlaying = false;
  bool live = false;
  bool videoReady = false;
  bool ending = false;
  bool requestPending = false;
  // Replaces the status line.
  std::wstring notice;
  // What became of the last screen request.
  std::wstring fitNotice;
  // Which input source a Mac reports, after the window asked it to switch. Empty when unknown.
  std::wstring inputSourceNotice;
  // The epoch a Mac reports with its lock state, known before its screen description.
  std::string earlyEpoch;
  // The same epoch while a locked Mac lets this viewer unlock it; the window then shows the
  // password row. Empty while there is nothing to unlock.
  std::string unlockToken;
  // The Mac's own lock message; replaces the notice when not empty.
  std::string hostLockText;
  // The host's text clipboard exchange.
  bool clipboardAllowed = false;
  bool clipboardBusy = false;
  std::wstring clipboardNotice;
  FileClipboardStatus fileClipboardStatus;
  // When the host's screen description arrived, in Unix milliseconds: the host's clock is
  // measured against this PC's at that moment. 0 without a description.
  std::int64_t capabilitiesReceivedMs = 0;
};

struct ViewerWindowCallbacks {
  std::function<ViewerSnapshot()> snapshot;
  std::function<bool(std::string_view label, const Json&)> send;
  std::function<void(PixelSize, const ViewerZoom&)> viewport;
  std::function<void(bool staleCheck)> redraw;
  std::function<bool(const Json&)> configureScreen;
  std::function<bool(int width, int height, const DisplayFitPreference&)> fitDisplay;
  std::function<void(bool)> playSound;
  std::function<void()> endSession;
  // The password for a locked Mac, with the snapshot's unlock token. False when it did not go out.
  std::function<bool(const std::string& unlockToken, const std::string& password)> unlockMac;
  // Fetch the host's text clipboard (true) or send this PC's (false).
  std::function<void(bool fetch)> transferClipboard;
  std::string inputProfileKey;
  // The file copy-and-paste trial; the handle is the settings panel.
  std::function<void(ViewerFileClipboard::Action, HWND panel, const std::string& name)>
      fileClipboard;
};

}  // namespace pelmar
