#include "host/text_focus_reporter.h"

#include "host/screen_source.h"

namespace pelmar {

TextFocusReporter::TextFocusReporter(const SessionView& session, ChannelSet& channels,
                                     InputInjector& injector, const ScreenSource& screen,
                                     std::shared_ptr<TaskQueue> tasks,
                                     TextFocusFinder::Factory makeFinder)
    : session_(session),
      channels_(channels),
      injector_(injector),
      screen_(screen),
      tasks_(std::move(tasks)),
      makeFinder_(std::move(makeFinder)) {}

void TextFocusReporter::queryTextFocus(const Json& payload, Lane lane) {
  using enum InputKind;
  if (lane == Lane::fast || !mayReport()) return;
  const InputKind kind = input_kind(payload);
  const bool byPointer = kind == leftClick || kind == mouseUp;
  const bool byKey = kind == keyDown || kind == keyUp || kind == textInput || kind == scroll;
  if (kind == releaseAll) cancelTextFocus();
  if (!byPointer && !byKey) return;

  cancelTextFocus();
  hintsAccepted_ = byPointer && json_bool(payload, "acceptsTextFocusHints") == true;
  regionsAccepted_ = json_bool(payload, "acceptsTextFocusRegions") == true;
  if (!(hintsAccepted_ || regionsAccepted_) || !makeFinder_) return;
  if (!finder_) {
    finder_ = makeFinder_([this](std::uint64_t requestID, const TextFocusFinder::Finding& finding) {
      tasks_->post([=, this] { report(requestID, finding); });
    });
  }

  TextFocusFinder::Query query{.regionsWanted = regionsAccepted_};
  if (byPointer) {
    const auto target = injector_.targetRect().rect;
    if (!target) return;
    const Json& point = payload.at("point");
    query.point = {
        static_cast<LONG>(point.at("x").get<double>() * (width_of(*target) - 1) + target->left),
        static_cast<LONG>(point.at("y").get<double>() * (height_of(*target) - 1) + target->top)};
  }
  epoch_ = session_.screen.epoch;
  finder_->request(requestID_, query);
}

void TextFocusReporter::cancelTextFocus() {
  ++requestID_;
  epoch_.clear();
  if (finder_) finder_->cancel();
}

void TextFocusReporter::report(std::uint64_t requestID, const TextFocusFinder::Finding& finding) {
  if (!session_.life.isLive() || !mayReport() || requestID != requestID_ ||
      epoch_ != session_.screen.epoch || !session_.system.onOwnDesktop()) {
    return;
  }
  Json focused;
  if (finding.textInputFocused && finding.anchor) {
    const auto target = injector_.targetRect().rect;
    if (!target) return;
    focused = region(*finding.anchor, *target);
  }
  if (hintsAccepted_) channels_.sendControl("focusedTextInput", finding.textInputFocused);
  if (regionsAccepted_) channels_.sendControl("focusedTextRegion", std::move(focused));
}

Json TextFocusReporter::region(const TextFocusFinder::Anchor& anchor, const RECT& target) const {
  const double x = (anchor.x - target.left) / width_of(target);
  const double y = (anchor.y - target.top) / height_of(target);
  const auto stream = screen_.stream();
  if (!stream || !(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return nullptr;
  return {{"epoch", epoch_},
          {"displayID", session_.features.configurationLevel == 0 ? 1 : stream->display.id},
          {"anchor", {{"x", x}, {"y", y}}},
          {"hasCaretBounds", anchor.isCaret}};
}

}  // namespace pelmar
