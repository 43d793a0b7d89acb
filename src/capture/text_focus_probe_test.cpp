#include "capture/text_focus_probe.h"

#include <gtest/gtest.h>

#include <future>

namespace pelmar {
namespace {

constexpr TextFocusSnapshot kEditable{.known = true, .editable = true};

// Takes the first answer.
struct Answer {
  TextFocusProbe::Report report() {
    return [this](std::uint64_t id, const TextFocusSnapshot& snapshot) {
      promise.set_value({id, snapshot});
    };
  }
  auto get() { return promise.get_future().get(); }

  std::promise<std::pair<std::uint64_t, TextFocusSnapshot>> promise;
};

TEST(TextFocusProbe, TriesThreeTimesForATapAndOnceOtherwise) {
  const struct {
    bool tap;
    int editableAt;
    int attempts;
  } cases[] = {{false, 2, 1}, {true, 2, 2}, {true, 4, 3}};
  for (const auto& each : cases) {
    Answer answer;
    int attempts = 0;
    TextFocusProbe probe(answer.report(), [&](const TextFocusQuery&) {
      if (++attempts != each.editableAt) throw std::runtime_error("no answer");
      return kEditable;
    });
    probe.request(1, {.hasPoint = each.tap});
    EXPECT_EQ(answer.get().second.editable, each.attempts == each.editableAt);
    EXPECT_EQ(attempts, each.attempts);
  }
}

TEST(TextFocusProbe, AnswersOnlyTheNewestRequest) {
  Answer answer;
  std::promise<void> cancelled;
  TextFocusProbe probe(answer.report(), [&](const TextFocusQuery& query) {
    if (query.x == 1) probe.request(2, {.x = 2});
    if (query.x == 2) {
      probe.cancel();
      cancelled.set_value();
    }
    return kEditable;
  });
  probe.request(1, {.x = 1});
  cancelled.get_future().wait();
  probe.request(3, {});
  EXPECT_EQ(answer.get().first, 3U);
}

}  // namespace
}  // namespace pelmar
