/*
 * Checks the fields of the fit request, the cases that get none, and how replies and the deadline
 * settle it. Each test drives one MacFitRequest through ask, against a description of a Mac that
 * supports everything, which a test may alter first. The request keeps its state between calls, so
 * each wait has to be ended before the next request can succeed.
 */
#include "viewer/session/mac_fit_request.h"

#include "base/session_id.h"
#include "base/testing.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

using Mode = DisplayFitPreference::Mode;

class MacFitRequestTest : public testing::Test {
 protected:
  // Reads the description at the time of the call, so a test's change to it takes effect. The time
  // stays fixed, which puts every deadline at now plus kReplyDeadline.
  std::optional<Json> ask(int width, int height, DisplayFitPreference preference) {
    return fit.begin(width, height, preference, description, now, notice);
  }

  Json description = {{"geometry", {{"epoch", new_session_id()}}},
                      {"supportsDisplayFit", true},
                      {"supportsDesktopScale", true},
                      {"tabletViewportScaleVersion", 1}};
  MacFitRequest fit;
  TimePoint now = monotonic_now();
  std::wstring notice;
};

TEST_F(MacFitRequestTest, TheRequestTakesTheFormTheMacUnderstands) {
  const Json scaled = ask(1920, 1080, {Mode::off, "large", 150}).value();
  // The fit is off, yet enabled is true because a percent is asked; fitsAspectWithScale holds the
  // false instead. The word "large" is not sent beside a percent.
  EXPECT_EQ(scaled, (Json{{"epoch", description["geometry"]["epoch"]},
                          {"width", 1920},
                          {"height", 1080},
                          {"enabled", true},
                          {"uiScalePercent", 150},
                          {"tabletViewportScaleVersion", 1},
                          {"fitExistingMirrorGroup", true},
                          {"fitsAspectWithScale", false}}));
  EXPECT_EQ(notice, localize(L"화면 설정을 적용하고 있어요."));
  // One awaits its reply at a time.
  EXPECT_FALSE(ask(1920, 1080, {Mode::off, "large", 0}));
  fit.notSent(notice);
  EXPECT_EQ(notice, localize(L"화면 설정을 보내지 못했어요."));

  // Succeeds only because notSent ended the first wait. With the fit on and a percent of 0, the
  // Mac is asked to keep its scale.
  const Json kept = ask(1920, 1080, {Mode::withMargin, "large", 0}).value();
  EXPECT_EQ(kept["preserveUIScale"], true);
  EXPECT_FALSE(kept.contains("uiScalePercent"));
  fit.clear();
  // Off with no scale asks only for the shape, even of a portrait window.
  const Json plain = ask(800, 1200, {Mode::off, "large", 0}).value();
  // The epoch, width, height and enabled, with no scale field.
  EXPECT_EQ(plain.size(), 4);
  EXPECT_EQ(plain["enabled"], false);
}

TEST_F(MacFitRequestTest, WhatAMacCannotBeAskedIsRefused) {
  struct Case {
    const char* name;
    int width, height;
    DisplayFitPreference preference;
    Json change;
  };
  // Each case trips one check. The portrait fit stops at the shape check, while the portrait scale
  // passes it with the fit off and stops at the percent's own. The word "huge" comes with -1,
  // since no later check would refuse it.
  const Case cases[] = {
      {"portrait fit", 800, 1200, {Mode::withMargin, "large", 0}, {}},
      {"portrait scale", 800, 1200, {Mode::off, "large", 125}, {}},
      {"odd percent", 1920, 1080, {Mode::withMargin, "large", 110}, {}},
      {"unknown word", 1920, 1080, {Mode::off, "huge", -1}, {}},
      {"tiny edge", 31, 20, {Mode::off, "large", 0}, {}},
      {"no fit at all", 1920, 1080, {Mode::off, "large", 0}, {{"supportsDisplayFit", false}}},
      {"percent to an old Mac",
       1920,
       1080,
       {Mode::off, "large", 125},
       {{"tabletViewportScaleVersion", 0}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Json changed = description;
    // An empty change is null rather than an object, and leaves the full description as it is.
    if (test.change.is_object()) changed.update(test.change);
    EXPECT_FALSE(fit.begin(test.width, test.height, test.preference, changed, now, notice));
    // The cases share one fit, so a wait left behind here would make the later ones pass for the
    // wrong reason.
    EXPECT_FALSE(fit.awaited());
  }
  // An old Mac takes the scale word when it scales at all.
  description["tabletViewportScaleVersion"] = 0;
  EXPECT_EQ(ask(1920, 1080, {Mode::withMargin, "compact", -1}).value()["uiScale"], "compact");
}

TEST_F(MacFitRequestTest, RepliesSettleTheFitAndALateOneEndsDisplayFit) {
  ASSERT_TRUE(ask(1920, 1080, {Mode::withoutMargin, "large", 125}));
  fit.receive("busy", notice);
  fit.receive(Json::object(), notice);
  EXPECT_TRUE(fit.awaited());
  fit.receive("matched", notice);
  EXPECT_FALSE(fit.awaited());
  // The word is "recommended", not "large", because the request carried 125 percent and no word.
  EXPECT_EQ(fit.applied(), (DisplayFitPreference{Mode::withoutMargin, "recommended", 125}));
  EXPECT_EQ(notice, localize(L"화면 비율을 맞췄어요."));
  // A reply nobody waits for is dropped.
  fit.receive("restored", notice);
  EXPECT_EQ(fit.applied().uiScalePercent, 125);

  // Each word has to end the wait, or the next ask would fail. "restored" comes last so that the
  // applied fit is back at its default after the loop.
  for (const auto& [word, text] :
       {std::pair{"mirrored", L"미러링 중인 화면은 변경할 수 없어요."},
        std::pair{"unavailable", L"이 화면은 선택한 비율을 지원하지 않아요."},
        std::pair{"failed", L"화면 설정을 변경하지 못했어요."},
        std::pair{"restored", L"원래 화면 설정으로 복원했어요."}}) {
    ASSERT_TRUE(ask(1920, 1080, {Mode::withMargin, "large", 0}));
    fit.receive(word, notice);
    EXPECT_EQ(notice, localize(text));
    EXPECT_FALSE(fit.awaited());
  }
  EXPECT_EQ(fit.applied(), DisplayFitPreference{});

  ASSERT_TRUE(ask(1920, 1080, {Mode::withMargin, "large", 0}));
  fit.checkDeadline(now + MacFitRequest::kReplyDeadline - Microseconds(1), notice);
  EXPECT_TRUE(fit.awaited());
  // The deadline itself already counts as late; one microsecond earlier the request still waits.
  fit.checkDeadline(now + MacFitRequest::kReplyDeadline, notice);
  EXPECT_FALSE(fit.awaited());
  EXPECT_TRUE(fit.refused());
  EXPECT_EQ(notice, localize(L"화면 설정 응답이 늦어요. 다시 연결한 뒤 시도해 주세요."));
  EXPECT_FALSE(ask(1920, 1080, {Mode::withMargin, "large", 0}));
}

}  // namespace
}  // namespace pelmar
