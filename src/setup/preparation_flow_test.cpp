#include "setup/preparation_flow.h"

#include <gmock/gmock.h>

#include "i18n/localize.h"

namespace pelmar {
namespace {

using enum ComponentState;

TEST(InstallOutcome, FollowsTheInstallersExitCodes) {
  EXPECT_EQ(state_after_install(kDisplayComponent, 28002, false), OtherDisplayDriver);
  EXPECT_EQ(state_after_install(kGamepadComponent, 28002, false), Failed);
  EXPECT_EQ(state_after_install(kDisplayComponent, 3010, false), RestartNeeded);
  EXPECT_EQ(state_after_install(kGamepadComponent, 1641, false), RestartNeeded);
  for (std::uint32_t code : {1223u, 1602u, 0x800704C7u, 0x80070642u}) {
    EXPECT_EQ(state_after_install(kGamepadComponent, code, false), Cancelled) << code;
  }
  EXPECT_EQ(state_after_install(kGamepadComponent, 0, true), Installed);
  EXPECT_EQ(state_after_install(kGamepadComponent, 0, false), Failed);
  EXPECT_EQ(state_after_install(kGamepadComponent, 5, true), Failed);
}

TEST(ComponentCheck, FindsAndLosesComponentsButLeavesARunningOne) {
  OptionalSetupState state;
  apply_check(state, {true, false});
  EXPECT_EQ(state.states, (std::array{Installed, Missing}));
  state.states = {RestartNeeded, Cancelled};
  apply_check(state, {false, false});
  EXPECT_EQ(state.states, (std::array{RestartNeeded, Cancelled}));
  apply_check(state, {true, true});
  EXPECT_EQ(state.states, (std::array{RestartNeeded, Installed}));
  state.states = {Installing, Installed};
  state.running = kGamepadComponent;
  apply_check(state, {true, false});
  EXPECT_EQ(state.states, (std::array{Installing, Missing}));
}

TEST(OptionalSetupPage, OffersWhatTheStateAllows) {
  OptionalSetupState state;
  OptionalSetupView view = optional_setup_view(state);
  EXPECT_EQ(view.installCaption, localize(L"설치 상태 확인 중…"));
  EXPECT_FALSE(view.canInstall || view.canRecheck || view.canInstallLater);

  state.checking = false;
  state.states = {Missing, OtherDisplayDriver};
  view = optional_setup_view(state);
  EXPECT_EQ(view.installCaption, localize(L"설치 다시 시도"));
  EXPECT_EQ(
      view.description,
      localize(L"다른 앱의 가상 화면을 감지했어요. 기존 드라이버를 유지한 채 계속할 수 있어요."));
  EXPECT_TRUE(view.canInstall && view.canInstallLater && view.canInstallGamepadManually);

  state.states = {Installed, RestartNeeded};
  view = optional_setup_view(state);
  EXPECT_EQ(view.installCaption, localize(L"PC를 다시 시작해 주세요"));
  EXPECT_FALSE(view.canInstall);
  EXPECT_FALSE(view.canInstallGamepadManually);
  EXPECT_TRUE(view.canInstallLater);

  state.states = {Installed, Skipped};
  view = optional_setup_view(state);
  EXPECT_EQ(view.installCaption, localize(L"계속"));
  EXPECT_FALSE(view.canInstallLater);

  state.states = {Installing, Missing};
  state.running = kGamepadComponent;
  view = optional_setup_view(state);
  EXPECT_EQ(view.installCaption, localize(L"기능 준비 중…"));
  EXPECT_EQ(view.gamepad, localize(L"설치 중 · Windows 승인 창을 확인해 주세요"));
  EXPECT_FALSE(view.canRecheck);
}

TEST(EnvironmentSummary, SaysWhatTheProbeFound) {
  const std::wstring text = environment_summary({.inputDesktop = 1,
                                                 .audioOutput = 1,
                                                 .audioMuted = 1,
                                                 .internet = 2,
                                                 .firewall = 1,
                                                 .monitorCount = 2});
  EXPECT_EQ(text, localize(L"화면 · ") + std::wstring(L"2") +
                      localize(L"개 감지 · 실제 영상은 접속 후 확인\n") +
                      localize(L"소리 · 출력 장치 있음 (음소거)\n") +
                      localize(L"네트워크 · 인터넷 연결 확인 필요\n") +
                      localize(L"방화벽 · 켜짐 (앱 허용은 Windows 안내 확인)\n") +
                      localize(L"로그인 · 다른 기기와 같은 계정으로 연결하세요."));
}

}  // namespace
}  // namespace pelmar
