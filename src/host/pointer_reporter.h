#pragma once

#include "capture/cursor_shape.h"
#include "host/channel_set.h"
#include "host/input/input_injector.h"
#include "host/screen_source.h"
#include "host/window_follow_up.h"

namespace pelmar {

// Tells the viewer where the host's pointer is and what it looks like, whenever that changes. Peer
// thread only.
class PointerReporter {
 public:
  using ScreenFailed = std::function<void(const std::string& text)>;

  PointerReporter(const SessionView& session, ChannelSet& channels, InputInjector& injector,
                  ScreenSource& screen, TaskQueue& tasks, ScreenFailed screenFailed);

  // The loop then runs until the session is over.
  void start();
  // Makes the next report a complete one.
  void forgetLastReport() { last_.reset(); }

  WindowFollowUp& windowFollowUp() { return windowFollowUp_; }

 private:
  struct Appearance {
    bool operator==(const Appearance&) const = default;

    Json point;
    Json shape;
    std::optional<bool> embedded;
    std::optional<bool> visible;
  };

  void sendHostPointer();
  void run();
  void watchLostTarget(bool sizeChanged, bool onOwnDesktop);
  Appearance look(const RECT& target, bool onOwnDesktop);
  void send(DataLink& link, Appearance appearance);

  SessionView session_;
  ChannelSet& channels_;
  InputInjector& injector_;
  ScreenSource& screen_;
  TaskQueue& tasks_;
  const ScreenFailed screenFailed_;

  WindowFollowUp windowFollowUp_;
  CursorShapeCache shapes_;
  bool started_ = false;
  std::uint64_t sequence_ = 0;
  std::optional<Appearance> last_;
  TimePoint lastSentAt_;
  std::optional<TimePoint> targetLostAt_;
};

}  // namespace pelmar
