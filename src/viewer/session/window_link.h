#pragma once

#include <functional>

#include "decode/viewer_video.h"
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
  bool live = false;
  bool videoReady = false;
  bool ending = false;
  bool requestPending = false;
  // Replaces the status line.
  std::wstring notice;
  // What became of the last screen request.
  std::wstring fitNotice;
  // A Mac that can be unlocked from here: the challenge to give back with the password. Empty
  // while there is nothing to unlock.
  std::string unlockChallenge;
  // Which input source a Mac reports, after the window asked it to switch. Empty when unknown.
  std::wstring inputSource;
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
  // The password for a locked Mac, with the snapshot's challenge. False when it did not go out.
  std::function<bool(const std::string& challenge, const std::string& password)> unlock;
  std::string inputProfileKey;
};

}  // namespace pelmar
