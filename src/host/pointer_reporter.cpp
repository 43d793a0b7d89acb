#include "host/pointer_reporter.h"

#include "base/error.h"

namespace pelmar {
namespace {

constexpr Milliseconds kReportInterval{33};
// The channel loses messages, so even a pointer at rest is repeated.
constexpr Milliseconds kRefreshInterval{500};
constexpr Milliseconds kLostTargetLimit{1500};

}  // namespace

PointerReporter::PointerReporter(const SessionView& session, ChannelSet& channels,
                                 InputInjector& injector, ScreenSource& screen, TaskQueue& tasks,
                                 ScreenFailed screenFailed)
    : session_(session),
      channels_(channels),
      injector_(injector),
      screen_(screen),
      tasks_(tasks),
      screenFailed_(std::move(screenFailed)) {}

void PointerReporter::start() {
  if (!std::exchange(started_, true)) sendHostPointer();
}

void PointerReporter::sendHostPointer() {
  if (!session_.life.isLive()) return;
  const SlowTaskTrace trace(screen_, "pointer");
  tasks_.post([this] { sendHostPointer(); }, kReportInterval);
  ignore_failure([&] { run(); });
}

void PointerReporter::run() {
  if (!session_.screen.isShowing()) return windowFollowUp_.disarm();
  const bool onOwnDesktop = session_.system.onOwnDesktop();
  if (session_.allowed.control && !session_.life.interrupted() && onOwnDesktop) {
    windowFollowUp_.tick(session_.system.now());
  } else {
    windowFollowUp_.disarm();
  }

  const InputInjector::Target target = injector_.targetRect();
  if (!target.rect) return watchLostTarget(target.sizeChanged, onOwnDesktop);
  targetLostAt_.reset();

  // A report that had to queue would be out of date on arrival.
  DataLink* link = channels_.find(ChannelKind::pointer);
  if (link && link->isOpen() && link->bufferedBytes() == 0)
    send(*link, look(*target.rect, onOwnDesktop));
}

void PointerReporter::watchLostTarget(bool sizeChanged, bool onOwnDesktop) {
  if (!screen_.frameDelivered() || !onOwnDesktop) return targetLostAt_.reset();
  const TimePoint now = session_.system.now();
  targetLostAt_ = targetLostAt_.value_or(now);
  if (now - *targetLostAt_ < kLostTargetLimit) return;
  targetLostAt_.reset();
  screenFailed_(sizeChanged ? "Desktop changed; reconnect to resume with the new display geometry"
                            : "Desktop capture recovery lost its input surface");
}

PointerReporter::Appearance PointerReporter::look(const RECT& target, bool onOwnDesktop) {
  const auto cursor = onOwnDesktop ? session_.system.cursor() : std::nullopt;
  const bool showing = cursor && cursor->showing;
  const bool inside = cursor && PtInRect(&target, cursor->position);

  Appearance appearance;
  if (cursor) appearance.point = cursor_position_json(cursor->position, target, showing);
  if (showing) {
    appearance.shape =
        shapes_.shape(cursor->shape, session_.system.now().time_since_epoch().count());
  } else if (last_) {
    appearance.shape = last_->shape;
  }
  if (const CursorMode mode = screen_.cursorMode(); mode != CursorMode::unknown) {
    appearance.embedded = mode == CursorMode::inFrames && showing && inside;
  }
  if (inside && !cursor->suppressed) appearance.visible = showing;
  return appearance;
}

void PointerReporter::send(DataLink& link, Appearance appearance) {
  const TimePoint now = session_.system.now();
  const bool refreshDue = !last_ || now - lastSentAt_ >= kRefreshInterval;
  if (!refreshDue && appearance == *last_) return;

  Json report = {{"sessionID", session_.features.sessionID},
                 {"epoch", session_.screen.epoch},
                 {"sequence", ++sequence_},
                 {"point", appearance.point}};
  if (appearance.embedded) report["embeddedCursor"] = *appearance.embedded;
  if (appearance.visible) report["systemCursorVisible"] = *appearance.visible;
  if (!appearance.shape.is_null() && (refreshDue || appearance.shape != last_->shape)) {
    report["cursor"] = appearance.shape;
  }
  if (!link.send(bytes_of(channel_message("hostPointer", std::move(report)).dump()))) return;
  last_ = std::move(appearance);
  lastSentAt_ = now;
}

}  // namespace pelmar
