#include "shell/pages/account_pages.h"

#include "base/ui.h"
#include "i18n/localize.h"
#include "shell/pages/status_texts.h"

namespace pelmar {
namespace {

const wchar_t* preparation_note(const ReadinessChecklist& checklist) {
  if (!readiness_complete(checklist)) {
    return localize(
        L"지금 계속해도 로그인·원격 화면을 사용할 수 있어요.\n확인은 계속 진행돼요. 나머지는 설정에서 준비하세요.");
  }
  return checklist.allSettled()
             ? localize(L"파일·자동 실행 설정은 나중에 바꿀 수 있어요.")
             : localize(L"준비되지 않은 파일·자동 실행 기능은 설정에서 다시 준비하세요.");
}

}  // namespace

AccountPage::AccountPage(ControlSet& controls, const PageState& state, PageFrame& frame)
    : controls_(controls),
      state_(state),
      frame_(frame),
      copySignInLink_(controls.button(Command::copySignInLink, localize(L"로그인 링크 복사"))),
      registeredDevices_(controls.button(Command::registeredDevices, localize(L"등록된 기기"))),
      approvedDevices_(controls.button(Command::approvedDevices, localize(L"승인된 기기"))) {}

void AccountPage::layout() {
  const AccountStatus& account = state_.account;
  controls_.setPageCard(124, account.loginPending ? 454 : 410);
  frame_.placeHeader(localize(L"계정"), localize(L"다른 기기에서 사용한 계정으로 로그인하세요."));
  frame_.placeSection(
      account.signedIn ? localize(L"Pelmar 계정에 연결됐어요") : localize(L"모든 기기를 하나로"),
      160, localize(L"브라우저에서 Apple 또는 Google을 선택하세요. 인증을 마치면 앱에 로그인돼요."),
      210, 56);
  controls_.placeControl(frame_.signInOrOut, {252, 286, 260, 44});
  if (account.loginPending) {
    EnableWindow(copySignInLink_, !state_.codeStateChecking);
    controls_.placeControl(frame_.reopenBrowser, {252, 346, 180, 40});
    controls_.placeControl(copySignInLink_, {444, 346, 180, 40});
    controls_.placeControl(frame_.cancelSignIn, {252, 398, 180, 40});
  } else if (account.signedIn) {
    controls_.placeControl(registeredDevices_, {252, 344, 220, 42});
    controls_.placeControl(approvedDevices_, {484, 344, 220, 42});
  }
  controls_.placeControl(frame_.accountNotice, {228, 470, controls_.columnWidth(), 74});
  if (account.signedIn) controls_.placeControl(frame_.refreshStatus, {228, 548, 220, 42});
}

AboutPage::AboutPage(ControlSet& controls, const PageState& state, PageFrame& frame,
                     std::wstring versionText)
    : controls_(controls),
      state_(state),
      frame_(frame),
      versionText_(std::move(versionText)),
      infoStatus_(controls.label(L"")),
      copyLog_(controls.button(Command::copyLogOnAbout, localize(L"최근 연결 로그 복사"))) {}

void AboutPage::refreshInfoStatus() const {
  set_window_text_if_changed(infoStatus_, infoStatusText(state_));
}

void AboutPage::layout() {
  refreshInfoStatus();
  controls_.setPageCard(124, 470);
  frame_.placeHeader(
      localize(L"정보·진단"),
      localize(L"로그인한 PC의 연결 오류·버전은 자동 전송돼요. 화면·입력 내용은 보내지 않아요."));
  frame_.placeSection(localize(L"연결 상태"), 160, localize(L"버전 ") + versionText_, 206, 28);
  controls_.placeControl(infoStatus_, {252, 248, controls_.innerWidth(), 154});
  controls_.placeControl(copyLog_, {252, 410, controls_.innerWidth(), 36});
  controls_.placeControl(frame_.accountNotice, {228, 486, controls_.columnWidth(), 42});
  controls_.placeControl(frame_.refreshStatus, {228, 548, 220, 42});
  controls_.placeControl(frame_.readiness, {464, 548, 220, 42});
}

FirstRunPage::FirstRunPage(ControlSet& controls, const PageState& state, PageFrame& frame)
    : controls_(controls),
      state_(state),
      frame_(frame),
      prepareAgain_(controls.button(Command::prepareAgain, localize(L"다시 준비하기"))),
      viewMyComputers_(
          controls.button(Command::viewMyComputers, localize(L"내 컴퓨터 보기"), kPrimaryButton)),
      setUpLater_(controls.button(Command::setUpLater, L"", kPrimaryButton)),
      copyError_(controls.button(Command::copyPreparationError, localize(L"준비 오류 정보 복사"))),
      note_(controls.label(L"")) {}

void FirstRunPage::layout() {
  controls_.setPageCard(124, 420);
  set_window_text_if_changed(note_, preparation_note(state_.checklist));
  if (!readiness_complete(state_.checklist)) {
    placeFolderStep();
  } else if (state_.account.signedIn) {
    placeRemoteAccessStep();
  } else {
    placeSignInStep();
  }
}

void FirstRunPage::placeTexts(const wchar_t* title, const wchar_t* heading) {
  frame_.placeHeader(
      title, localize(L"처음 한 번 준비하면 같은 계정의 기기에서 바로 연결할 수 있어요."), 34, 82);
  frame_.placeSection(heading, 158, readiness_summary_text(state_.checklist), 212, 80);
}

void FirstRunPage::placeFolderStep() {
  const int width = controls_.innerWidth();
  placeTexts(localize(L"파일·자동 실행 준비"), localize(L"필요한 기능을 확인하고 있어요"));
  set_window_text_if_changed(setUpLater_, state_.preparationRunning
                                              ? localize(L"확인을 기다리지 않고 계속")
                                              : localize(L"나중에 설정하고 계속"));
  controls_.placeControl(setUpLater_, {252, 316, width, 44});
  controls_.placeControl(prepareAgain_, {252, 374, width, 38});
  controls_.placeControl(copyError_, {252, 432, width, 36});
  controls_.placeControl(note_, {228, 480, controls_.columnWidth(), 64});
}

void FirstRunPage::placeSignInStep() {
  placeTexts(localize(L"계정 로그인"), localize(L"다른 기기와 같은 계정으로 로그인하세요"));
  controls_.placeControl(frame_.signInOrOut, {252, 316, controls_.innerWidth(), 44});
  if (state_.account.loginPending) {
    const int half = (controls_.columnWidth() - 60) / 2;
    controls_.placeControl(frame_.reopenBrowser, {252, 372, half, 38});
    controls_.placeControl(frame_.cancelSignIn, {half + 264, 372, half, 38});
  }
  controls_.placeControl(frame_.accountNotice, {228, 426, controls_.columnWidth(), 68});
  controls_.placeControl(note_, {228, 502, controls_.columnWidth(), 48});
}

void FirstRunPage::placeRemoteAccessStep() {
  const bool ready = state_.account.remoteReady;
  placeTexts(localize(L"연결 준비"), ready ? localize(L"원격 접속 준비가 끝났어요")
                                           : localize(L"원격 접속을 준비하고 있어요"));
  controls_.placeControl(ready ? viewMyComputers_ : frame_.refreshStatus,
                         {252, 316, controls_.innerWidth(), 44});
  if (!ready) controls_.placeControl(frame_.accountNotice, {228, 426, controls_.columnWidth(), 48});
  controls_.placeControl(note_, {228, 480, controls_.columnWidth(), 64});
}

}  // namespace pelmar
