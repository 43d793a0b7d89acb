#include "viewer/session/screen_requests.h"

#include "base/session_id.h"
#include "base/testing.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

using Mode = DisplayFitPreference::Mode;

class ScreenRequestsTest : public testing::Test {
 protected:
  std::optional<Json> fit(int percent, Mode mode = Mode::withMargin) {
    return requests.beginDisplayFit(1920, 1080, {mode, "large", percent}, description);
  }

  Json answer(const Json& request, const std::string& result, const Json& more = {}) {
    Json reply = {{"requestID", request["requestID"]}, {"result", result}};
    if (more.is_object()) reply.update(more);
    return reply;
  }

  Json description = {{"geometry", {{"epoch", new_session_id()}}},
                      {"windowsDisplayFitVersion", 1},
                      {"windowsConfigurationVersion", 2},
                      {"windowsDesktopScaleVersion", 2},
                      {"windowsDesktopScalePercentVersion", 2}};
  ScreenRequests requests{new_session_id()};
};

TEST_F(ScreenRequestsTest, ADisplayFitAsksOnlyWhatTheHostCanDo) {
  EXPECT_FALSE(fit(110));
  EXPECT_FALSE(requests.beginDisplayFit(800, 1200, {Mode::withMargin, "large", 0}, description));
  EXPECT_FALSE(requests.beginDisplayFit(1920, 1080, {Mode::off, "huge", 0}, description));

  const Json request = fit(125).value();
  EXPECT_EQ(request["uiScalePercent"], 125);
  EXPECT_EQ(request["fittedScaleVersion"], 2);
  EXPECT_FALSE(request.contains("uiScale"));
  EXPECT_EQ(request["epoch"], description["geometry"]["epoch"]);
  EXPECT_FALSE(request.contains("viewerFitMode"));
  // One at a time.
  EXPECT_FALSE(fit(0));
  EXPECT_FALSE(requests.beginSettings({{"fps", 30}}, description));

  requests.clear();
  description.erase("windowsDesktopScalePercentVersion");
  EXPECT_FALSE(fit(125));
  const Json scaleOnly = fit(-1, Mode::off).value();
  EXPECT_EQ(scaleOnly["uiScale"], "large");
  EXPECT_EQ(scaleOnly["scaleWithoutFit"], true);
}

TEST_F(ScreenRequestsTest, AnAppliedFitKeepsTheHostsScaleOnlyWhenItIsAStep) {
  const Json request = fit(125).value();
  requests.applyConfigurationResult(answer(request, "matched", {{"appliedDpiPercent", 130}}), true);
  EXPECT_EQ(requests.appliedFit(), (DisplayFitPreference{Mode::withMargin, "recommended", 125}));
  EXPECT_EQ(requests.notice(), localize(L"화면 설정을 적용했어요."));

  const Json again = fit(150).value();
  requests.applyConfigurationResult(answer(again, "matched", {{"appliedDpiPercent", 175}}), true);
  EXPECT_EQ(requests.appliedFit().uiScalePercent, 175);

  const Json restored = fit(150).value();
  requests.applyConfigurationResult(answer(restored, "restored"), true);
  EXPECT_EQ(requests.appliedFit(), DisplayFitPreference{});
}

TEST_F(ScreenRequestsTest, AQualityRequestCountsOnceItIsApplied) {
  const Json request = requests.beginSettings({{"fps", 30}}, description).value();
  EXPECT_EQ(requests.notice(), localize(L"선택한 설정을 적용하고 있어요."));
  requests.applyConfigurationResult(answer(request, "failed"), false);
  EXPECT_EQ(requests.videoSettings(), VideoSettings{});
  EXPECT_EQ(requests.notice(), localize(L"선택한 설정을 적용하지 못했어요. 현재 화면은 유지돼요."));

  const Json sent = requests.beginSettings({{"fps", 30}}, description).value();
  requests.applyConfigurationResult(answer(sent, "matched"), true);
  EXPECT_EQ(requests.videoSettings().fps, 30);
  EXPECT_EQ(requests.notice(), localize(L"선택한 화질과 모니터를 적용했어요."));

  const Json lost = requests.beginSettings({{"fps", 15}}, description).value();
  requests.notSent(lost);
  EXPECT_FALSE(requests.isPending());
  EXPECT_EQ(requests.notice(), localize(L"설정을 적용하지 못했어요. 현재 화면은 유지돼요."));
}

}  // namespace
}  // namespace pelmar
