#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/session_id.h"
#include "host/host_system.h"
#include "host/session_features.h"
#include "host/session_lifecycle.h"
#include "host/viewer_activity.h"

namespace pelmar {

// Written by ScreenControl alone. The atomic members may be read on any thread.
struct ScreenState {
  bool isShowing() const { return enabled && streaming && !paused; }

  // False while the session serves only files.
  std::atomic<bool> enabled = false;
  std::atomic<bool> streaming = false;
  std::atomic<bool> paused = false;
  // Paused because Windows shows a protected desktop.
  bool withheld = false;
  // Grows whenever the stream is reset or stopped, which makes its pending failures stale.
  std::atomic<std::uint64_t> generation = 0;
  // Names the stream's geometry. Input for another epoch is dropped.
  std::string epoch = new_session_id();
  std::string videoTrackID = "screen-" + new_session_id();
};

// What the viewer may do at this moment. Written by PermissionKeeper alone.
struct SessionPermissions {
  bool control = false;
  bool audio = false;
  // The clipboard's thread reads it too.
  std::atomic<bool> clipboard = false;
};

// What every collaborator may know about its session, and none can change through this.
struct SessionView {
  const HostSystem& system;
  const SessionFeatures& features;
  const SessionLifecycle& life;
  const ScreenState& screen;
  const SessionPermissions& allowed;
  const ViewerActivity& viewer;
};

// The peer thread. Any thread may post, even after the session is gone. A task does not run once
// the peer is closing, and an error in it ends the session.
class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  virtual void post(std::function<void()> task, Microseconds delay = {}) = 0;
};

}  // namespace pelmar
