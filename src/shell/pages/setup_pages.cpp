/*
 * Lays out and updates two pages about preparing the PC: one lists the state of several Windows
 * settings with a button for each, the other offers the optional gamepad and display components.
 * The first page takes its results straight into its labels and locks its recheck button while a
 * check runs. The second mostly stores what it is told and applies it at the start of the next
 * layout, where the same values also decide which controls are placed. Neither page carries out a
 * check or an installation; they only show outcomes and offer command buttons.
 */
#include "shell/pages/setup_pages.h"

#include "base/ui.h"
#include "i18n/localize.h"

namespace pelmar {

ReadinessPage::ReadinessPage(ControlSet& controls, PageFrame& frame)
    : controls_(controls),
      frame_(frame),
      notice_(controls.label(localize(L"상태 다시 확인을 눌러 이 PC의 상태를 확인하세요."),
                             Font::small)),
      recheck_(controls.button(Command::recheckReadiness, localize(L"상태 다시 확인"))),
      installFeatures_(controls.button(Command::installFeatures, localize(L"기능 설치 확인"))) {
  // Makes the status label and the button of one row. The rows have to be in the order of
  // ReadinessLines, because showResult matches them by index.
  const auto row = [&](Command id, const wchar_t* caption) {
    return Row{controls.label(localize(L"아직 확인하지 않았어요.")), controls.button(id, caption)};
  };
  rows_ = {row(Command::displaySettings, localize(L"디스플레이 설정")),
           row(Command::soundSettings, localize(L"소리 설정")),
           row(Command::networkSettings, localize(L"네트워크 설정")),
           row(Command::securitySettings, localize(L"Windows 보안")),
           row(Command::powerSettings, localize(L"전원 설정"))};
}

void ReadinessPage::layout() {
  const int column = controls_.columnWidth();
  controls_.setPageCard(124, 486);
  frame_.placeHeader(localize(L"이 PC 연결 준비"),
                     localize(L"Windows 상태를 확인하고 필요한 설정을 열 수 있어요."));
  // Rows are 66 apart from 158, so the fifth starts at 422 and ends at 482, just inside the card's
  // 486. The button begins 12 units after the status text.
  for (int index = 0; index < std::ssize(rows_); ++index) {
    controls_.placeControl(rows_[index].status, {252, 158 + 66 * index, column - 208, 60});
    controls_.placeControl(rows_[index].openSettings, {column + 56, 162 + 66 * index, 148, 40});
  }
  controls_.placeControl(notice_, {228, 500, column, 42});
  controls_.placeControl(recheck_, {228, 548, 200, 42});
  controls_.placeControl(installFeatures_, {440, 548, 200, 42});
}

// Starts the waiting state. The recheck button stays disabled until showResult or showFailure is
// called, so a check has to end in one of them.
void ReadinessPage::showChecking() {
  // Done before disabling: a disabled window that still had the focus would leave the keyboard
  // without a working target.
  if (GetFocus() == recheck_) SetFocus(installFeatures_);
  EnableWindow(recheck_, FALSE);
  setNotice(localize(L"이 PC의 상태를 확인하고 있어요. 현재 연결은 유지돼요."));
}

void ReadinessPage::showResult(const ReadinessLines& lines) {
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    set_window_text_if_changed(rows_[index].status, lines[index]);
  }
  EnableWindow(recheck_, TRUE);
  setNotice(localize(L"방금 확인한 상태예요. 설정 변경 후 다시 확인할 수 있어요."));
}

// Leaves the rows as they were, so results of an earlier check remain visible under the notice.
void ReadinessPage::showFailure() {
  EnableWindow(recheck_, TRUE);
  setNotice(localize(L"상태를 확인하지 못했어요. 잠시 후 다시 확인해 주세요."));
}

void ReadinessPage::setNotice(const wchar_t* text) const {
  set_window_text_if_changed(notice_, text);
}

// The flags in the status start out false, so the first layout disables the buttons that depend on
// them until showOptionalSetup supplies a real status.
OptionalSetupPage::OptionalSetupPage(ControlSet& controls, PageFrame& frame)
    : controls_(controls),
      frame_(frame),
      status_{
          .gamepad = localize(L"확인 중…"),
          .display = localize(L"확인 중…"),
          .installCaption = localize(L"선택 기능 설치"),
          .skipNote = localize(L"연결된 모니터를 사용하려면 가상 화면 설치를 건너뛸 수 있어요.")},
      gamepadLabel_(controls.label(localize(L"게임패드로 게임하기"))),
      gamepadStatus_(controls.label(L"")),
      displayLabel_(controls.label(localize(L"모니터 없이 PC에 접속하기"))),
      displayStatus_(controls.label(L"")),
      skipNote_(controls.label(L"")),
      install_(controls.button(Command::installSelected, L"", kPrimaryButton)),
      installLater_(controls.button(Command::installLater, localize(L"나중에 설치하고 계속"))),
      details_(controls.button(Command::installDetails, localize(L"설치 정보 보기"), kLinkButton)),
      copyError_(controls.button(Command::copyInstallError, localize(L"최근 설치 오류 복사"))),
      checkingText_(controls.label(localize(L"화면·소리·네트워크·방화벽 상태를 확인하고 있어요."))),
      recheck_(controls.button(Command::recheckInstallation, localize(L"설치 상태 다시 확인"),
                               kLinkButton)),
      licences_(controls.button(Command::componentLicences, localize(L"구성 요소 라이선스"),
                                kLinkButton)),
      installManually_(
          controls.button(Command::installGamepadManually, localize(L"게임패드 수동 설치"))) {}

// Unlike the status, this goes into the label at once, even while the details are closed and the
// label is not being placed.
void OptionalSetupPage::showEnvironment(const std::wstring& text) const {
  set_window_text_if_changed(checkingText_, text);
}

// Copies the stored status into the controls. It changes neither the status nor positions, so it
// can be repeated freely.
void OptionalSetupPage::applyStatus() const {
  set_window_text_if_changed(gamepadStatus_, status_.gamepad);
  set_window_text_if_changed(displayStatus_, status_.display);
  set_window_text_if_changed(install_, status_.installCaption);
  set_window_text_if_changed(skipNote_, status_.skipNote);
  set_window_text_if_changed(
      details_, installInfoOpen_ ? localize(L"설치 정보 닫기") : localize(L"설치 정보·문제 해결"));
  EnableWindow(install_, status_.canInstall);
  EnableWindow(recheck_, status_.canRecheck);
  EnableWindow(installLater_, status_.canInstallLater);
  EnableWindow(installManually_, status_.canInstallGamepadManually);
  EnableWindow(copyError_, status_.canCopyError);
}

// Applies the stored status first, then places the controls for the open or closed form. Showing a
// new status or toggling the details therefore needs a call to this function to become visible.
void OptionalSetupPage::layout() {
  applyStatus();
  // Everything moves up and closer together to make room for the details.
  const auto y = [this](int open, int closed) { return installInfoOpen_ ? open : closed; };
  const int column = controls_.columnWidth();
  const int inner = controls_.innerWidth();
  // Half the column less a gap of 12. For a column of 600 that is 294, and the right-hand control
  // starts at 534, which is 228 + 294 + 12.
  const int half = (column - 12) / 2;

  controls_.setPageCard(y(110, 124), y(252, 328));
  frame_.placeHeader(
      localize(L"이 PC 사용 준비"),
      localize(
          L"게임패드와 가상 화면은 선택 기능이에요. 필요하면 나중에 설정에서 설치할 수 있어요."),
      y(16, 34), y(60, 82));
  controls_.placeControl(gamepadLabel_, {252, y(116, 150), inner, 28});
  controls_.placeControl(gamepadStatus_, {252, y(146, 187), inner, 36});
  controls_.placeControl(displayLabel_, {252, y(182, 232), inner, 28});
  controls_.placeControl(displayStatus_, {252, y(212, 269), inner, 36});
  controls_.placeControl(skipNote_, {228, y(260, 346), column, 48});
  controls_.placeControl(install_, {228, y(316, 414), half, 46});
  // Placed only when it can be used; the install button keeps its half width either way.
  if (status_.canInstallLater) {
    controls_.placeControl(installLater_, {half + 240, y(316, 414), column - half - 12, 46});
  }
  controls_.placeControl(details_, {228, y(370, 470), half, 28});
  controls_.placeControl(copyError_, {half + 240, y(370, 470), half, 28});
  // These three have a single set of coordinates because they are placed only in the open form.
  if (installInfoOpen_) {
    controls_.placeControl(checkingText_, {228, 404, column, 90});
    controls_.placeControl(recheck_, {228, 502, half, 28});
    controls_.placeControl(licences_, {half + 240, 502, half, 28});
  }
  // Sits below whatever comes last: the recheck link ending at 530 when open, or the details link
  // ending at 498 when closed.
  if (status_.canInstallGamepadManually) {
    controls_.placeControl(installManually_, {228, y(540, 506), half, 32});
  }
}

}  // namespace pelmar
