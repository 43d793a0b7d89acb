#include "host/automation_focus_finder.h"

#include "capture/text_focus_probe.h"

namespace pelmar {
namespace {

TextFocusFinder::Finding finding_of(const TextFocusSnapshot& snapshot) {
  TextFocusFinder::Finding finding{.textInputFocused = snapshot.known && snapshot.editable};
  if (snapshot.hasAnchor) {
    finding.anchor = {snapshot.anchorX, snapshot.anchorY, snapshot.hasCaretBounds};
  }
  return finding;
}

class AutomationFocusFinder final : public TextFocusFinder {
 public:
  explicit AutomationFocusFinder(Report report)
      : probe_([report = std::move(report)](std::uint64_t id, const TextFocusSnapshot& snapshot) {
          report(id, finding_of(snapshot));
        }) {}

  void request(std::uint64_t requestID, const Query& query) override {
    const POINT point = query.point.value_or(POINT{});
    probe_.request(requestID, {point.x, point.y, query.point.has_value(), query.regionsWanted});
  }

  void cancel() override { probe_.cancel(); }

 private:
  TextFocusProbe probe_;
};

}  // namespace

std::unique_ptr<TextFocusFinder> make_automation_focus_finder(TextFocusFinder::Report report) {
  return std::make_unique<AutomationFocusFinder>(std::move(report));
}

}  // namespace pelmar
