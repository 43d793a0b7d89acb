#include "setup/component_rows.h"

#include "base/error.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::uint32_t kMostAdminOffers = 2;
constexpr ULONGLONG kDisplayCleanupMs = 3'000;

bool probe(const std::function<bool()>& check) { return check && check(); }

}  // namespace

std::wstring display_component_status(DisplayComponentProcess& script, bool headless,
                                      const DisplayComponentProbes& probes) {
  if (component_operation_running(script.process)) {
    return script.remove
               ? localize(L"가상 화면 구성 요소를 제거하고 있어요. 기존 모니터는 유지돼요.")
               : localize(
                     L"가상 화면 구성 요소를 설치하고 있어요. Windows 승인 창을 확인해 주세요.");
  }
  if (script.process) {
    const DWORD code = take_exit_code(script.process);
    if (code == 28001 || code == 28002) return localize(L"기존 가상 디스플레이 감지");
    if (code == 3010) return localize(L"설치를 마치려면 PC를 다시 시작해 주세요.");
    if (code != 0) {
      return localize(
          L"구성 요소 설치를 완료하지 못했어요. Windows 승인 창 또는 기존 가상 화면 설정을 확인해 주세요.");
    }
  }
  const wchar_t* unavailable =
      localize(L"사용 불가 · 가상 화면 구성 요소를 설치하거나 복구해 주세요.");
  try {
    if (!probe(probes.installed)) return unavailable;
    if (!headless) return localize(L"가상 화면 자동 켜짐이 꺼져 있어요.");
    if (probe(probes.updateNeeded)) return unavailable;
    const std::wstring device = probes.deviceName ? probes.deviceName() : L"";
    return device.empty()
               ? localize(
                     L"준비됨 · 가상 화면은 꺼져 있어요. 모니터 없이 접속하면 자동으로 켜져요.")
               : localize(L"가상 화면 켜짐 · 실제 모니터로 돌아가면 꺼져요.");
  } catch (const std::runtime_error&) {
    return localize(L"구성 요소 준비됨 · 가상 화면 상태를 확인하지 못했어요.");
  }
}

void ComponentRows::refreshGamepadStatus() {
  if (!view_.settingsShown() || component_operation_running(gamepad_)) return;
  if (gamepad_) take_exit_code(gamepad_);
  view_.showGamepadStatus(
      gamepad_bus_available()
          ? localize(L"게임패드 구성 요소가 설치되어 있어요.")
          : localize(L"게임패드 구성 요소가 필요해요. 아래 설치 버튼으로 준비하세요."));
}

void ComponentRows::refreshDisplayStatus() {
  if (!view_.settingsShown()) return;
  const bool headless = read_headless_display();
  view_.showDisplayStatus(display_component_status(display_, headless, probes_));
  view_.showHeadless(headless, !view_.viewerConnected() && !displaySetupRunning());
  rowsPending_ = false;
}

void ComponentRows::refreshRows() {
  refreshGamepadStatus();
  refreshDisplayStatus();
}

void ComponentRows::offer_admin_control_setup() {
  if (admin_) {
    if (component_operation_running(admin_)) return;
    take_exit_code(admin_);
    view_.showStatusLine(
        control_service_installed()
            ? localize(L"관리자 권한으로 실행된 게임도 원격으로 조작할 수 있어요.")
            : localize(
                  L"관리자 권한 게임 조작 구성 요소를 설치하지 못했어요. 펠마르 설치파일로 다시 설치해 주세요."));
    return;
  }
  if (adminOffered_ || view_.viewerConnected() || GetForegroundWindow() != window_) return;
  adminOffered_ = true;
  if (control_service_installed()) return;
  const std::uint32_t offers =
      Registry(HKEY_CURRENT_USER, L"Software\\Pelmar").readDword(L"ControlPromptCount").valueOr(0);
  if (offers >= kMostAdminOffers) return;
  std::error_code error;
  if (!std::filesystem::is_regular_file(input_component_installer_path(), error)) return;
  view_.showStatusLine(
      localize(L"원격으로 관리자 권한 게임을 조작하려면 Windows 승인이 한 번 필요해요."));
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  if (run_input_component_setup(admin_, window_) == InputSetupStart::cancelled) {
    view_.showStatusLine(
        localize(L"승인하지 않아 관리자 권한으로 실행된 게임은 원격으로 조작할 수 없어요."));
  }
}

// Asked once a run, and only while the owner looks at the main window.
void ComponentRows::askDisplayUpdate() {
  if (updateOffered_ || view_.viewerConnected() || GetForegroundWindow() != window_) return;
  updateOffered_ = true;
  if (!probe(probes_.updateNeeded)) return;
  if (view_.confirm(localize(
          L"HDMI 자동 전환을 위해 가상 화면 구성 요소를 업데이트할까요? 나중에 설정에서도 업데이트할 수 있어요."))) {
    view_.installDisplayComponent();
  }
}

void ComponentRows::offer_display_component_update() {
  ignore_failure([&] { askDisplayUpdate(); });
  ignore_failure([&] { offer_admin_control_setup(); });
  const ULONGLONG now = GetTickCount64();
  if (now >= nextDisplayCleanup_) {
    nextDisplayCleanup_ = now + kDisplayCleanupMs;
    if (probes_.removeVirtualDisplay) ignore_failure([&] { probes_.removeVirtualDisplay(); });
  }
  if (!view_.settingsShown()) {
    rowsPending_ = true;
    return;
  }
  if (rowsPending_) return refreshRows();
  if (display_.process && !displaySetupRunning()) refreshDisplayStatus();
  if (gamepad_) refreshGamepadStatus();
  view_.showHeadless(read_headless_display(), !view_.viewerConnected() && !displaySetupRunning());
}

}  // namespace pelmar
