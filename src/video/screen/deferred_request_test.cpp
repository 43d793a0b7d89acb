#include "video/screen/deferred_request.h"

#include <gmock/gmock.h>

#include <format>
#include <string>
#include <vector>

namespace pelmar {
namespace {

using ::testing::ElementsAre;

class Kind final : public DeferredRequestKind {
 public:
  explicit Kind(std::string name) : name_(std::move(name)) {}
  void runDeferred(const Json& request) override {
    calls.push_back(name_ + " ran " + request.at("requestID").get<std::string>());
  }
  void answerDeferred(const Json& request, std::string_view status,
                      std::string_view result) override {
    calls.push_back(std::format("{} answered {} {}/{}", name_,
                                request.at("requestID").get<std::string>(), status, result));
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

TEST(DeferredRequest, WaitsForTheRestOfTheSpacingInWholeMilliseconds) {
  DeferredRequest slot;
  const TimePoint changed = TimePoint(Microseconds(10'000'000));
  EXPECT_EQ(slot.delay(changed), std::nullopt);
  slot.noteChange(changed);
  EXPECT_EQ(slot.delay(changed + Microseconds(100'000)), Microseconds(400'000));
  EXPECT_EQ(slot.delay(changed + Microseconds(100'001)), Microseconds(400'000));
  EXPECT_EQ(slot.delay(changed + Microseconds(499'999)), Microseconds(1'000));
  EXPECT_EQ(slot.delay(changed + Microseconds(500'000)), std::nullopt);
}

// A pause neither opens nor uses up the window: only the time after it counts.
TEST(DeferredRequest, APauseMovesTheLastChangeForward) {
  const TimePoint changed = TimePoint(Microseconds(10'000'000));
  struct Case {
    Microseconds pausedAfter, pauseLength;
    std::optional<Microseconds> delayAfterResume;
  };
  for (const Case& c :
       {Case{Microseconds(100'000), Microseconds(2'000'000), Microseconds(400'000)},
        Case{Microseconds(-300'000), Microseconds(1'000'000), Microseconds(500'000)},
        Case{Microseconds(700'000), Microseconds(1'000'000), std::nullopt}}) {
    DeferredRequest slot;
    slot.noteChange(changed);
    const TimePoint pausedAt = changed + c.pausedAfter;
    const TimePoint resumed = pausedAt + c.pauseLength;
    slot.discountPause(pausedAt, resumed);
    EXPECT_EQ(slot.delay(resumed), c.delayAfterResume) << c.pausedAfter.count();
  }
  DeferredRequest never;
  never.discountPause(changed, changed + Microseconds(1'000'000));
  EXPECT_EQ(never.delay(changed + Microseconds(1'000'000)), std::nullopt);
}

// One slot for both kinds: a request of either kind takes the other's place, and each is answered
// and replayed as its own kind.
TEST(DeferredRequest, HoldsOneRequestOfEitherKindAndReplaysItOnce) {
  DeferredRequest slot;
  Kind display("display");
  Kind video("video");
  const TimePoint changed = TimePoint(Microseconds(10'000'000));
  std::vector<Microseconds> scheduled;
  const auto schedule = [&](Microseconds delay) { scheduled.push_back(delay); };

  EXPECT_FALSE(slot.deferDisplayRequest(changed, {{"requestID", "early"}}, display, schedule));
  slot.noteChange(changed);
  EXPECT_TRUE(slot.deferDisplayRequest(changed + Microseconds(100'000), {{"requestID", "A"}},
                                       display, schedule));
  slot.dropDeferredRequest();
  EXPECT_TRUE(slot.deferDisplayRequest(changed + Microseconds(200'000), {{"requestID", "B"}}, video,
                                       schedule));
  // Only the first waiting request posts a replay; the rest ride on it.
  EXPECT_THAT(scheduled, ElementsAre(Microseconds(400'000)));
  EXPECT_EQ(slot.request(), Json({{"requestID", "B"}}));
  slot.runDeferredRequest(/*live=*/true);
  slot.runDeferredRequest(/*live=*/true);
  EXPECT_TRUE(slot.request().is_null());
  slot.dropDeferredRequest();

  EXPECT_TRUE(slot.deferDisplayRequest(changed + Microseconds(300'000), {{"requestID", "C"}}, video,
                                       schedule));
  EXPECT_EQ(scheduled.size(), 2u);
  slot.runDeferredRequest(/*live=*/false);
  EXPECT_FALSE(slot.deferDisplayRequest(changed + Microseconds(500'000), {{"requestID", "D"}},
                                        video, schedule));

  EXPECT_THAT(display.calls, ElementsAre("display answered A cancelled/superseded"));
  EXPECT_THAT(video.calls, ElementsAre("video ran B"));
}

}  // namespace
}  // namespace pelmar
