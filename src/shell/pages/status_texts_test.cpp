/*
 * Checks the state texts through their public functions, with hand-made JSON and page states.
 * Expected values are mostly fragments and line counts, so the surrounding wording can change
 * without breaking the tests.
 */
#include "shell/pages/status_texts.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "i18n/localize.h"

namespace pelmar {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(StatusTexts, DescribeTheStream) {
  Json status = {{"state", "screen"}, {"width", 1920},   {"height", 1080},
                 {"hevc", true},      {"targetFPS", 60}, {"targetBitrate", 20'000'000}};
  EXPECT_THAT(host_status_text(status), HasSubstr(L"1920 × 1080 · HEVC"));
  EXPECT_THAT(host_status_text(status), HasSubstr(L"60 FPS · 20.0 Mbps"));
  // Without a graphics name or a sample the lines are stream, settings, waiting for measurements,
  // sound, permissions and the closing remark: six lines, five breaks.
  EXPECT_EQ(std::ranges::count(host_status_text(status), L'\n'), 5);

  status["gpu"] = "Card\nName";
  status["sample"] = {
      {"captureFPS", 29.97}, {"windowsVideoBitrateBps", 4'260'000}, {"encodeMS", 3}};
  // The break inside the name has to go, 29.97 and 4.26 are rounded up, and the whole number 3
  // still gets its decimal.
  for (const wchar_t* part : {L"\nCardName\n", L"30.0", L"4.3 Mbps", L"3.0 ms"}) {
    EXPECT_THAT(host_status_text(status), HasSubstr(part));
  }
  status["state"] = "filesOnly";
  EXPECT_THAT(host_status_text(status), Not(HasSubstr(L"Card")));
  EXPECT_EQ(host_status_text(Json::object()), host_status_text(nullptr));
}

TEST(StatusTexts, ShowAStartFailureOnlyWhileWaitingForAViewer) {
  PageState state{.account = {.failureNotice = L"failure"}};
  // Each call also checks that the hero and info texts agree on showing the failure.
  const auto shown = [&] {
    EXPECT_EQ(hero_detail_text(state) == L"failure", infoStatusText(state) == L"failure");
    return hero_detail_text(state) == L"failure";
  };
  EXPECT_FALSE(shown());
  state.account.codeSharing = true;
  EXPECT_TRUE(shown());
  state.account.connected = true;
  EXPECT_FALSE(shown());
}

TEST(StatusTexts, PreferAFailuresHintToTheFallback) {
  const auto text = [](SetupFailure failure) {
    return checklist_item_text(L"Item", {PreparationState::failed, failure}, L"fallback");
  };
  // A default failure has no reason, so the fallback is shown.
  EXPECT_EQ(text({}), L"Item · fallback");
  EXPECT_EQ(text({SetupStage::openFolder, SetupReason::system, 0x8007'0005}),
            std::wstring(L"Item · ") + localize(L"Windows 접근 권한을 확인하세요"));
}

}  // namespace
}  // namespace pelmar
