#include "setup/preparation_flow.h"

#include <algorithm>

#include "i18n/localize.h"

namespace pelmar {

bool OptionalSetupState::anyIn(std::initializer_list<ComponentState> wanted) const {
  return std::ranges::any_of(states, [&](ComponentState state) {
    return std::ranges::find(wanted, state) != wanted.end();
  });
}

bool OptionalSetupState::anyLeft() const {
  return std::ranges::any_of(states, [](ComponentState state) {
    return state != ComponentState::Installed && state != ComponentState::Skipped;
  });
}

std::wstring component_state_text(ComponentState state) {
  switch (state) {
    case ComponentState::OtherDisplayDriver:
      return localize(L"기존 가상 디스플레이 감지");
    case ComponentState::Skipped:
      return localize(L"설치 건너뜀");
    case ComponentState::Checking:
      return localize(L"확인 중…");
    case ComponentState::Missing:
      return localize(L"미설치");
    case ComponentState::Installed:
      return localize(L"설치 확인됨");
    case ComponentState::Installing:
      return localize(L"설치 중 · Windows 승인 창을 확인해 주세요");
    case ComponentState::Cancelled:
      return localize(L"설치 취소됨");
    case ComponentState::Failed:
      return localize(L"설치 실패");
    case ComponentState::RestartNeeded:
      return localize(L"재부팅 필요 · PC를 다시 켠 뒤 확인해 주세요");
  }
  return localize(L"확인 필요");
}

OptionalSetupView optional_setup_view(const OptionalSetupState& state) {
  using enum ComponentState;
  const bool idle = !state.checking && !state.installerRuns();
  const bool restart = state.anyIn({RestartNeeded});
  OptionalSetupView view{
      .gamepad = component_state_text(state.states[kGamepadComponent]),
      .display = component_state_text(state.states[kDisplayComponent]),
      .canInstall = idle && !restart,
      .canRecheck = idle,
      .canInstallLater = idle && state.anyLeft(),
      .canInstallGamepadManually = idle && !restart && state.states[kGamepadComponent] != Skipped &&
                                   state.states[kGamepadComponent] != Installed,
  };
  bool selectedLeft = false;
  for (int index = 0; index < 2; ++index) {
    const ComponentState component = state.states[index];
    selectedLeft =
        selectedLeft || (state.selected[index] && component != Installed && component != Skipped);
  }
  const auto set = [&](const wchar_t* caption, const wchar_t* description) {
    view.installCaption = localize(caption);
    view.description = localize(description);
  };
  if (restart) {
    set(L"PC를 다시 시작해 주세요",
        L"선택 기능 설치를 마치려면 PC를 다시 시작해 주세요. 펠마르 설정은 지금 계속할 수 있어요.");
  } else if (idle && selectedLeft && state.anyIn({Failed, Cancelled})) {
    set(L"설치 다시 시도",
        L"설치를 다시 시도하거나 건너뛸 수 있어요. ‘최근 설치 오류 복사’에서 오류를 확인하세요.");
  } else if (idle && selectedLeft && state.states[kDisplayComponent] == OtherDisplayDriver) {
    set(L"설치 다시 시도",
        L"다른 앱의 가상 화면을 감지했어요. 기존 드라이버를 유지한 채 계속할 수 있어요.");
  } else if (idle && selectedLeft) {
    set(L"선택 기능 설치",
        L"게임을 종료한 뒤 설치해 주세요. Windows 승인 창이 뜨면 설치를 허용해 주세요.");
  } else if (idle) {
    set(L"계속", L"다음으로 파일 공유·자동 실행을 설정하고 로그인해요.");
  } else if (!state.installerRuns()) {
    set(L"설치 상태 확인 중…", L"이 PC의 상태를 확인하고 있어요.");
  } else {
    set(L"기능 준비 중…",
        L"Windows에서 설치를 승인하고, 설치 창이 열리면 안내에 따라 진행해 주세요.");
  }
  return view;
}

std::wstring environment_summary(const ReadinessProbe& probe) {
  std::wstring text = localize(L"화면 · ") + std::to_wstring(probe.monitorCount) +
                      localize(L"개 감지 · 실제 영상은 접속 후 확인\n");
  text += probe.audioOutput == 1 && probe.audioMuted == 1
              ? localize(L"소리 · 출력 장치 있음 (음소거)\n")
          : probe.audioOutput == 1 ? localize(L"소리 · 출력 장치 있음\n")
                                   : localize(L"소리 · 출력 장치 확인 필요\n");
  text += probe.internet == 1 ? localize(L"네트워크 · 인터넷 연결 감지\n")
                              : localize(L"네트워크 · 인터넷 연결 확인 필요\n");
  text += probe.firewall == 1 ? localize(L"방화벽 · 켜짐 (앱 허용은 Windows 안내 확인)\n")
                              : localize(L"방화벽 · Windows 보안에서 설정 확인\n");
  return text + localize(L"로그인 · 다른 기기와 같은 계정으로 연결하세요.");
}

ComponentState state_after_install(int component, std::uint32_t code, bool detected) {
  using enum ComponentState;
  if (component == kDisplayComponent && (code == 28001 || code == 28002)) {
    return OtherDisplayDriver;
  }
  if (code == 3010 || code == 1641) return RestartNeeded;
  if (code == 1223 || code == 1602 || code == 0x800704C7 || code == 0x80070642) return Cancelled;
  return code == 0 && detected ? Installed : Failed;
}

void apply_check(OptionalSetupState& state, const std::array<bool, 2>& detected) {
  using enum ComponentState;
  for (int index = 0; index < 2; ++index) {
    ComponentState& component = state.states[index];
    if (component == RestartNeeded || index == state.running) continue;
    if (detected[index]) {
      component = Installed;
    } else if (component == Checking || component == Installed) {
      component = Missing;
    }
  }
}

}  // namespace pelmar
