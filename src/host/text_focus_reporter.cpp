/*
 * Turns injected viewer input into a question for a focus probe and sends the answer over the
 * control channel. queryTextFocus gives each query a new number and remembers the screen epoch;
 * the probe's answer is posted to the task queue, where report drops it if the number, the epoch
 * or the session's state has moved on. A later click or key therefore replaces an earlier
 * unanswered query.
 */
#include "host/text_focus_reporter.h"

#include "host/screen_source.h"

namespace pelmar {

TextFocusReporter::TextFocusReporter(const SessionView& session, ChannelSet& channels,
                                     InputInjector& injector, const ScreenSource& screen,
                                     std::shared_ptr<TaskQueue> tasks, TextFocusProbe::Probe look)
    : session_(session),
      channels_(channels),
      injector_(injector),
      screen_(screen),
      tasks_(std::move(tasks)),
      look_(std::move(look)) {}

void TextFocusReporter::queryTextFocus(const Json& payload, Lane lane) {
  using enum InputKind;
  if (lane == Lane::fast || !mayReport()) return;
  const InputKind kind = input_kind(payload);
  const bool byPointer = kind == leftClick || kind == mouseUp;
  const bool byKey = kind == keyDown || kind == keyUp || kind == textInput || kind == scroll;
  if (kind == releaseAll) cancelTextFocus();
  if (!byPointer && !byKey) return;

  cancelTextFocus();
  // Hints follow pointer input alone: typing or scrolling can refresh the region but does not send
  // focusedTextInput.
  hintsAccepted_ = byPointer && json_bool(payload, "acceptsTextFocusHints") == true;
  regionsAccepted_ = json_bool(payload, "acceptsTextFocusRegions") == true;
  if (!hintsAccepted_ && !regionsAccepted_) return;
  if (!probe_) {
    const auto post = [this](std::uint64_t requestID, const TextFocusSnapshot& snapshot) {
      tasks_->post([=, this] { report(requestID, snapshot); });
    };
    probe_.emplace(post, look_);
  }

  TextFocusQuery query{.hasPoint = byPointer, .wantsAnchor = regionsAccepted_};
  if (byPointer) {
    const auto target = injector_.targetRect().rect;
    if (!target) return;
    const Json& point = payload.at("point");
    // The point is a fraction of the target: with left 100 and width 1920, x 1.0 gives 1919 + 100
    // = 2019, the last column inside it.
    query.x =
        static_cast<int>(point.at("x").get<double>() * (width_of(*target) - 1) + target->left);
    query.y =
        static_cast<int>(point.at("y").get<double>() * (height_of(*target) - 1) + target->top);
  }
  epoch_ = session_.screen.epoch;
  probe_->request(requestID_, query);
}

void TextFocusReporter::cancelTextFocus() {
  // A new number makes an answer that is already waiting in the task queue stale; cancelling the
  // probe does not take it back from there.
  ++requestID_;
  epoch_.clear();
  if (probe_) probe_->cancel();
}

void TextFocusReporter::report(std::uint64_t requestID, const TextFocusSnapshot& snapshot) {
  if (!session_.life.isLive() || !mayReport() || !snapshot.known || requestID != requestID_ ||
      epoch_ != session_.screen.epoch || !session_.system.onOwnDesktop()) {
    return;
  }
  // Stays null when nothing editable has a usable anchor, and that null is still sent to a viewer
  // that accepts regions.
  Json focused;
  if (snapshot.editable && snapshot.hasAnchor) {
    const auto target = injector_.targetRect().rect;
    if (!target) return;
    focused = region(snapshot, *target);
  }
  if (hintsAccepted_) channels_.sendControl("focusedTextInput", snapshot.editable);
  if (regionsAccepted_) channels_.sendControl("focusedTextRegion", std::move(focused));
}

Json TextFocusReporter::region(const TextFocusSnapshot& snapshot, const RECT& target) const {
  const double x = (snapshot.anchorX - target.left) / width_of(target);
  const double y = (snapshot.anchorY - target.top) / height_of(target);
  const auto stream = screen_.stream();
  // The negated range test also turns a NaN coordinate into null.
  if (!stream || !(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return nullptr;
  return {{"epoch", epoch_},
          {"displayID", session_.features.configurationLevel == 0 ? 1 : stream->display.id},
          {"anchor", {{"x", x}, {"y", y}}},
          {"hasCaretBounds", snapshot.hasCaretBounds}};
}

}  // namespace pelmar
