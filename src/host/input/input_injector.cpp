#include "host/input/input_injector.h"

#include <cmath>

#include "base/error.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Seconds kIdleLimit{3};
constexpr double kAbsoluteRange = 65'535;
constexpr double kWheelUnitsPerStep = 3;

double along(LONG low, LONG high, double fraction) { return (high - low - 1) * fraction; }

}  // namespace

InputInjector::InputInjector(HostSystem& system)
    : system_(system), held_(system), pen_(system), target_(system, {}) {}

InputInjector::~InputInjector() { reset(); }

void InputInjector::setDisplay(std::string sessionID, std::string epoch, CapturedDisplay display,
                               InputProfile profile) {
  const std::scoped_lock lock(lock_);
  trace(Cause::newTarget);
  releaseAllQuietly();
  target_ = InputTarget(system_, std::move(display));
  epoch_ = {.sessionID = std::move(sessionID), .id = std::move(epoch), .profile = profile};
  enabled_ = true;
  lastInputAt_ = system_.now();
}

void InputInjector::setMode(bool enabled) {
  const std::scoped_lock lock(lock_);
  enabled_ = enabled;
  trace(Cause::modeChanged);
  releaseAllQuietly();
  lastInputAt_ = system_.now();
}

void InputInjector::reset() {
  const std::scoped_lock lock(lock_);
  enabled_ = false;
  trace(Cause::reset);
  releaseAllQuietly();
}

void InputInjector::releaseForPause() {
  const std::scoped_lock lock(lock_);
  trace(Cause::paused);
  releaseAllQuietly();
}

void InputInjector::idleRelease() {
  const std::unique_lock lock(lock_, std::try_to_lock);
  if (!lock) return;
  if (!enabled_) {
    if (releaseFailed_ && system_.inputDesktopReachable()) releaseAllQuietly();
    return;
  }
  // A refused release is noted in releaseFailed_ and tried again on the next call.
  ignore_failure([&] {
    if (!allowInput() || (!releaseFailed_ && system_.now() - lastInputAt_ <= kIdleLimit)) return;
    trace(Cause::idle);
    releaseAll();
  });
}

InputInjector::Target InputInjector::targetRect() {
  const std::scoped_lock lock(lock_);
  const bool valid = checkTarget(system_.virtualDesktop());
  return {valid ? std::optional(target_.rect()) : std::nullopt, target_.sizeChanged()};
}

bool InputInjector::dispatchInput(const Json& payload, Lane lane) {
  const std::scoped_lock lock(lock_);
  try {
    return dispatchLocked(payload, lane);
  } catch (const InputInjectionRejected&) {
    if (held_.holdsAnything()) releaseFailed_ = true;
    throw;
  }
}

bool InputInjector::dispatchLocked(const Json& payload, Lane lane) {
  if (!allowInput() || !json_string_equals(payload, "sessionID", epoch_.sessionID) ||
      !json_string_equals(payload, "epoch", epoch_.id)) {
    return false;
  }
  const InputKind kind = input_kind(payload);
  const std::uint64_t sequence = json_unsigned(payload, "sequence").value_or(0);
  const std::int64_t createdAtMs = json_int64(payload, "createdAtMS").value_or(0);
  if (!isTimely(payload, kind, createdAtMs) || !isInOrder(kind, sequence, lane)) return false;
  const auto message = read_input_message(payload, epoch_.profile);
  if (!message) return false;

  advanceLanes(*message, sequence, lane);
  lastInputAt_ = system_.now();
  if (releaseFailed_ && kind != InputKind::releaseAll && kind != InputKind::heartbeat) return false;

  VirtualDesktopBounds bounds;
  if (needs_point(kind) || kind == InputKind::mouseDelta || kind == InputKind::scroll) {
    bounds = system_.virtualDesktop();
    if (!checkTarget(bounds) || createdAtMs < epoch_.targetValidSinceMs) return false;
  }
  if (const Json* sample = json_member(payload, "windowsPen"))
    return injectPen(*sample, *message, lane, bounds);

  if (needs_point(kind)) point(*message, bounds);
  act(*message);
  if (is_press(kind) && std::exchange(epoch_.firstPressPending, false)) {
    trace_event(ConnectionEvent::pointerClickDelivered, 1);
  }
  return true;
}

bool InputInjector::allowInput() {
  if (!enabled_) return false;
  if (!system_.inputDesktopReachable()) {
    if (!std::exchange(epoch_.blocked, true)) {
      trace(Cause::desktopUnreachable);
      releaseAllQuietly();
    }
    return false;
  }
  if (epoch_.blocked) {
    releaseAll();
    epoch_.allowedSinceMs = system_.unixMilliseconds();
    epoch_.blocked = false;
  }
  return true;
}

bool InputInjector::isTimely(const Json& payload, InputKind kind, std::int64_t createdAtMs) const {
  if (createdAtMs <= 0 || createdAtMs < epoch_.allowedSinceMs) return false;
  const std::int64_t ageMs = system_.unixMilliseconds() - createdAtMs;
  if (ageMs <= kMaxInputAgeMs) return ageMs >= -kMaxInputLeadMs;

  // A release is taken however late: heartbeats would keep the idle release away for ever.
  if (kind == InputKind::keyUp || kind == InputKind::releaseAll) return true;
  if (!is_button_release(kind)) return false;
  if (payload.contains("windowsPen")) return pen_.inContact();
  const auto button = button_of(kind, payload);
  return button && held_.holds(*button);
}

bool InputInjector::isInOrder(InputKind kind, std::uint64_t sequence, Lane lane) const {
  if (lane == Lane::fast) {
    return sequence > epoch_.fastSequence &&
           (kind == InputKind::mouseMove || kind == InputKind::mouseDelta);
  }
  return sequence > epoch_.reliableSequence &&
         (kind != InputKind::mouseDelta || sequence > epoch_.fastSequence);
}

void InputInjector::advanceLanes(const InputMessage& message, std::uint64_t sequence, Lane lane) {
  if (lane == Lane::reliable) epoch_.reliableSequence = sequence;
  // A reliable pointer message overtakes the fast moves that are still on their way.
  if (message.point || message.kind == InputKind::mouseDelta) {
    epoch_.fastSequence = std::max(epoch_.fastSequence, sequence);
  }
}

bool InputInjector::checkTarget(const VirtualDesktopBounds& bounds) {
  if (releaseFailed_) releaseAllQuietly();
  if (releaseFailed_) return false;

  const TargetStatus before = target_.status();
  const TargetStatus status = target_.check(bounds);
  if (status != before) {
    epoch_.firstPressPending = true;
    trace_event(ConnectionEvent::pointerSurface, static_cast<int>(status));
    if (before == TargetStatus::valid) releaseAllQuietly();
    if (status == TargetStatus::valid) epoch_.targetValidSinceMs = system_.unixMilliseconds();
  }
  return status == TargetStatus::valid;
}

bool InputInjector::injectPen(const Json& sample, const InputMessage& message, Lane lane,
                              const VirtualDesktopBounds& bounds) {
  if (lane != Lane::reliable || !message.point || message.relative) return false;
  const RECT& rect = target_.rect();
  // Synthetic pointers place a contact relative to the virtual screen's top left corner, which
  // lies left of or above the primary monitor's as soon as a monitor stands there.
  const POINT pixel{
      rect.left + std::lround(along(rect.left, rect.right, message.point->x)) - bounds.x,
      rect.top + std::lround(along(rect.top, rect.bottom, message.point->y)) - bounds.y};
  return pen_.injectPen(sample, message.kind, pixel);
}

void InputInjector::point(const InputMessage& message, const VirtualDesktopBounds& bounds) {
  if (message.relative) return;
  const MiddleDrag::Size size{static_cast<double>(width_of(target_.rect())),
                              static_cast<double>(height_of(target_.rect()))};
  const bool middleHeld = held_.holds(MouseButton::middle);

  if (message.kind == InputKind::middleMouseDown && !middleHeld) {
    const auto cursor = sampleCursor();
    const bool hidden = cursor && !cursor->showing;
    if (!hidden) moveTo(*message.point, bounds);
    held_.setButton(MouseButton::middle, true);
    drag_.emplace(*message.point,
                  MiddleDrag::Size{message.middleDragWidth.value_or(size.width),
                                   message.middleDragHeight.value_or(size.height)},
                  hidden);
    return;
  }
  const auto delta =
      middleHeld && drag_ ? drag_->step(*message.point, size, sampleCursor()) : std::nullopt;
  if (!delta) {
    moveTo(*message.point, bounds);
  } else if (message.kind == InputKind::mouseMove && (delta->x != 0 || delta->y != 0)) {
    held_.sendMouse(MOUSEEVENTF_MOVE, delta->x, delta->y);
  }
}

void InputInjector::moveTo(UnitPoint point, const VirtualDesktopBounds& bounds) {
  const RECT& rect = target_.rect();
  const double x = rect.left + along(rect.left, rect.right, point.x) - bounds.x;
  const double y = rect.top + along(rect.top, rect.bottom, point.y) - bounds.y;
  held_.sendMouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE,
                  static_cast<LONG>(x * kAbsoluteRange / (bounds.width - 1)),
                  static_cast<LONG>(y * kAbsoluteRange / (bounds.height - 1)));
}

std::optional<MiddleDrag::Cursor> InputInjector::sampleCursor() const {
  const auto cursor = system_.cursor();
  const RECT& rect = target_.rect();
  if (!cursor || cursor->suppressed || !PtInRect(&rect, cursor->position)) return std::nullopt;
  return MiddleDrag::Cursor{cursor->position.x - rect.left, cursor->position.y - rect.top,
                            cursor->showing};
}

void InputInjector::act(const InputMessage& message) {
  if (message.button) {
    held_.setButton(*message.button, is_press(message.kind));
    if (message.kind == InputKind::middleMouseUp) drag_.reset();
    return;
  }
  switch (message.kind) {
    case InputKind::leftClick:
      if (held_.holds(MouseButton::left)) break;
      held_.setButton(MouseButton::left, true);
      held_.setButton(MouseButton::left, false);
      break;
    case InputKind::rightClick:
      if (!held_.holds(MouseButton::right))
        held_.sendMouse(MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP);
      break;
    case InputKind::mouseDelta:
      held_.sendMouse(MOUSEEVENTF_MOVE, std::lround(message.deltaX), std::lround(message.deltaY));
      break;
    case InputKind::scroll:
      scroll(message);
      break;
    case InputKind::keyDown:
    case InputKind::keyUp:
      held_.key(message.key, message.kind == InputKind::keyDown);
      break;
    case InputKind::textInput:
      // A held modifier would turn the text into shortcuts.
      if (held_.holdsKeys()) trace(Cause::typing);
      held_.releaseKeys();
      held_.typeUnicode(message.text);
      break;
    case InputKind::releaseAll:
      trace(Cause::viewerAsked);
      releaseAll();
      break;
    case InputKind::inputSourceToggle:
      trace(Cause::inputSourceToggled);
      releaseAll();
      held_.key({.virtualKey = VK_HANGUL}, true);
      held_.key({.virtualKey = VK_HANGUL}, false);
      break;
    default:
      break;
  }
}

void InputInjector::scroll(const InputMessage& message) {
  const auto turn = [&](DWORD wheel, double delta) {
    if (delta == 0) return;
    held_.sendMouse(wheel, 0, 0, static_cast<DWORD>(static_cast<LONG>(delta * kWheelUnitsPerStep)));
  };
  turn(MOUSEEVENTF_WHEEL, message.deltaY);
  turn(MOUSEEVENTF_HWHEEL, message.deltaX);
}

void InputInjector::releaseAll() {
  releaseAllQuietly();
  if (releaseFailed_) throw InputInjectionRejected("Windows rejected input release");
}

void InputInjector::releaseAllQuietly() {
  pen_.dropPen();
  drag_.reset();
  ignore_failure([&] { held_.releaseMouse(); });
  ignore_failure([&] { held_.releaseKeys(); });
  releaseFailed_ = held_.holdsAnything();
}

void InputInjector::trace(Cause cause) const {
  if (held_.holdsAnything())
    trace_event(ConnectionEvent::inputReleaseReason, static_cast<int>(cause));
}

}  // namespace pelmar
