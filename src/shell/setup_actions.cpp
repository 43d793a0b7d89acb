#include "shell/setup_actions.h"

#include "base/shell.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "setup/preparation_window.h"
#include "shell/dialogs.h"
#include "shell/settings_editor.h"

namespace pelmar {

ReadinessCheck::ReadinessCheck(ReadinessPage& page, const std::function<ReadinessLines()>& probe)
    : page_(page), probe_(probe) {}

bool ReadinessCheck::launchProbe() {
  if (!probe_) throw std::runtime_error("Readiness probe unavailable");
  return worker_.start(probe_, std::nullopt);
}

void ReadinessCheck::start() {
  bool launched = false;
  if (!ignore_failure([&] { launched = launchProbe(); })) return page_.showFailure();
  if (launched) page_.showChecking();
}

void ReadinessCheck::takeResult() {
  const auto result = worker_.take();
  if (!result) return;
  if (*result) {
    showResult(**result);
  } else {
    page_.showFailure();
  }
}

void ReadinessCheck::showResult(const ReadinessLines& lines) { page_.showResult(lines); }

SetupActions::SetupActions(HWND window, WindowPages& pages, const ViewerHost& viewer,
                           const Features& features, bool dryRun)
    : window_(window),
      pages_(pages),
      viewer_(viewer),
      features_(features),
      dryRun_(dryRun),
      components_(features.makeComponents && !dryRun ? features.makeComponents(window, pages)
                                                     : nullptr),
      readiness_(pages.readiness(), features.probeReadiness) {}

bool SetupActions::handleCommand(Command command) {
  if (dryRun_) return false;
  switch (command) {
    case Command::recheckReadiness:
      startReadinessCheck();
      break;
    case Command::displaySettings:
      openWindowsSettings(L"ms-settings:display");
      break;
    case Command::soundSettings:
      openWindowsSettings(L"ms-settings:sound");
      break;
    case Command::networkSettings:
      openWindowsSettings(L"ms-settings:network-status");
      break;
    case Command::securitySettings:
      openWindowsSettings(L"ms-settings:windowsdefender");
      break;
    case Command::powerSettings:
      openWindowsSettings(L"ms-settings:powersleep");
      break;
    case Command::installFeatures:
      installFeatures();
      break;
    case Command::gamepadComponent:
      setUpGamepad();
      break;
    case Command::installDisplay:
      setUpDisplay(false);
      break;
    case Command::removeDisplay:
      setUpDisplay(true);
      break;
    case Command::headlessDisplay:
      saveHeadlessDisplay();
      break;
    default:
      return false;
  }
  return true;
}

void SetupActions::startReadinessCheck() {
  if (!dryRun_) readiness_.start();
}

void SetupActions::refreshComponentRows() {
  if (dryRun_) return;
  if (components_) return components_->refreshRows();
  pages_.settings().showDisplayStatus(
      localize(L"사용 불가 · 가상 화면 구성 요소를 설치하거나 복구해 주세요."));
  pages_.settings().showGamepadStatus(
      localize(L"게임패드 구성 요소가 필요해요. 아래 설치 버튼으로 준비하세요."));
}

void SetupActions::markComponentsStale() {
  if (components_) components_->markStale();
}

void SetupActions::tick() {
  if (components_) components_->tick();
  readiness_.takeResult();
}

void SetupActions::openWindowsSettings(const wchar_t* address) {
  if (shell_open(window_, address)) return;
  pages_.readiness().setNotice(
      localize(L"Windows 설정을 열지 못했어요. 시작 메뉴의 설정에서 해당 항목을 열어 주세요."));
}

void SetupActions::installFeatures() {
  const PageState& state = pages_.state();
  if (state.account.sharing || state.codeStateChecking || viewer_.viewer()) {
    pages_.readiness().setNotice(
        localize(L"원격 접속을 끈 뒤 기능을 설치해 주세요. 현재 연결과 게임은 유지돼요."));
  } else if (features_.run_setup_window) {
    features_.run_setup_window(window_);
  } else {
    show_setup_failure(window_, ERROR_NOT_SUPPORTED);
  }
}

void SetupActions::setUpGamepad() {
  if (!components_) return;
  try {
    pages_.settings().showGamepadStatus(components_->run_gamepad_component_setup());
  } catch (const std::exception& error) {
    pages_.settings().showGamepadStatus(utf8_to_wide(error.what()));
  }
}

void SetupActions::setUpDisplay(bool remove) {
  std::wstring status =
      localize(L"가상 화면 구성 요소를 열지 못했어요. 펠마르 설치파일로 복구해 주세요.");
  if (pages_.state().account.connected) {
    status = localize(L"접속을 종료한 뒤 가상 화면 구성 요소를 변경해 주세요.");
  } else if (components_) {
    ignore_failure([&] { status = components_->run_display_component_setup(remove); });
  }
  pages_.settings().showDisplayStatus(status);
}

void SetupActions::saveHeadlessDisplay() {
  const HWND box = pages_.settings().control(Command::headlessDisplay);
  const bool busy =
      pages_.state().account.connected || (components_ && components_->displaySetupRunning());
  const bool saved = !busy && save_headless_display(is_checked(box));
  set_checked(box, read_headless_display());
  refreshComponentRows();
  if (!saved) pages_.settings().showDisplayStatus(setting_not_saved_text());
}

}  // namespace pelmar
