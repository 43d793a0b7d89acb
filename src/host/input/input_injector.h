#pragma once

#include <mutex>

#include "host/input/held_input.h"
#include "host/input/input_target.h"
#include "host/input/middle_drag.h"
#include "host/input/pen.h"
#include "protocol/channel_message.h"

namespace pelmar {

// Puts the viewer's keyboard, mouse and pen into Windows, and lets go of everything whenever input
// may no longer flow. Any thread may call; one lock covers a whole message.
class InputInjector {
 public:
  struct Target {
    // Empty while the display is not the one that the viewer sees.
    std::optional<RECT> rect;
    bool sizeChanged = false;
  };

  explicit InputInjector(HostSystem& system);
  ~InputInjector();

  // Aims at a display, enables input and starts the sequences again.
  void setDisplay(std::string sessionID, std::string epoch, CapturedDisplay display,
                  InputProfile profile);
  void setMode(bool enabled);
  void reset();
  void releaseForPause();

  // Lets go of what a silent viewer still holds. Never waits for the lock.
  void idleRelease();

  // False when the message was dropped. Throws InputInjectionRejected, and the JSON library's
  // error for a point or delta that is not a number.
  bool dispatchInput(const Json& payload, Lane lane);

  Target targetRect();
  bool penAvailable() const { return system_.penAvailable(); }

 private:
  // Why held input is let go. The numbers are traced.
  enum class Cause {
    idle = 1,
    typing = 2,
    viewerAsked = 3,
    newTarget = 4,
    reset = 5,
    modeChanged = 6,
    paused = 7,
    desktopUnreachable = 8,
    inputSourceToggled = 9,
  };

  // What starts afresh with each display.
  struct Epoch {
    std::string sessionID;
    std::string id;
    InputProfile profile;
    std::uint64_t reliableSequence = 0;
    std::uint64_t fastSequence = 0;
    // Unix milliseconds. Nothing made while input could not flow is replayed later.
    std::int64_t allowedSinceMs = 0;
    std::int64_t targetValidSinceMs = 0;
    bool blocked = false;
    bool firstPressPending = true;
  };

  bool dispatchLocked(const Json& payload, Lane lane);
  bool allowInput();
  bool isTimely(const Json& payload, InputKind kind, std::int64_t createdAtMs) const;
  bool isInOrder(InputKind kind, std::uint64_t sequence, Lane lane) const;
  void advanceLanes(const InputMessage& message, std::uint64_t sequence, Lane lane);
  bool checkTarget(const VirtualDesktopBounds& bounds);
  bool injectPen(const Json& sample, const InputMessage& message, Lane lane,
                 const VirtualDesktopBounds& bounds);
  void point(const InputMessage& message, const VirtualDesktopBounds& bounds);
  void moveTo(UnitPoint point, const VirtualDesktopBounds& bounds);
  std::optional<MiddleDrag::Cursor> sampleCursor() const;
  void act(const InputMessage& message);
  void scroll(const InputMessage& message);
  void releaseAll();
  void releaseAllQuietly();
  void trace(Cause cause) const;

  HostSystem& system_;
  std::mutex lock_;
  HeldInput held_;
  Pen pen_;
  InputTarget target_;
  std::optional<MiddleDrag> drag_;
  Epoch epoch_;
  bool enabled_ = false;
  // Windows refused a release. No new input is taken until one succeeds.
  bool releaseFailed_ = false;
  TimePoint lastInputAt_;
};

}  // namespace pelmar
