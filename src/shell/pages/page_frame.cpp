#include "shell/pages/page_frame.h"

#include "base/ui.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::array kRailPages{Page::home, Page::account, Page::settings, Page::about};

constexpr ButtonLook on_rail(wchar_t glyph) { return {ButtonKind::rail, glyph}; }

Page rail_page_of(Page page) {
  const bool belowAccount =
      page == Page::approvedDevices || page == Page::registeredDevices || page == Page::permissions;
  return belowAccount ? Page::account : page;
}

const wchar_t* sign_in_caption(const AccountStatus& account) {
  if (account.signedIn) return localize(L"로그아웃");
  return account.loginPending ? localize(L"브라우저에서 로그인 중…")
                              : localize(L"Apple 또는 Google로 로그인");
}

}  // namespace

PageFrame::PageFrame(ControlSet& controls)
    : controls_(controls),
      rail_{controls.button(Command::home, localize(L"홈"), on_rail(L'\uE80F')),
            controls.button(Command::account, localize(L"계정"), on_rail(L'\uE77B')),
            controls.button(Command::settings, localize(L"설정"), on_rail(L'\uE713')),
            controls.button(Command::about, localize(L"정보·진단"), on_rail(L'\uE946'))},
      updateAvailable_(controls.button(Command::updateAvailable, localize(L"업데이트 있음"),
                                       on_rail(L'\uE895'))),
      title_(controls.label(L"", Font::title)),
      subtitle_(controls.label(L"", Font::compact, Tone::secondary)),
      heading(controls.label(L"", Font::section)),
      detail(controls.label(L"", Font::compact)),
      accountNotice(controls.label(localize(L"계정을 확인하고 있어요."))),
      signInOrOut(controls.button(Command::signInOrOut, L"", kPrimaryButton)),
      cancelSignIn(controls.button(Command::cancelSignIn, localize(L"로그인 취소"))),
      reopenBrowser(controls.button(Command::reopenBrowser, localize(L"브라우저 다시 열기"))),
      refreshStatus(controls.button(Command::refreshStatus, localize(L"연결 상태 새로고침"))),
      readiness(controls.button(Command::readiness, localize(L"이 PC 연결 준비"))),
      backToAccount(controls.button(Command::backToAccount, localize(L"계정으로 돌아가기"))) {}

void PageFrame::refresh(const PageState& state) {
  const bool signingIn = state.account.loginPending && !state.codeStateChecking;
  set_window_text_if_changed(signInOrOut, sign_in_caption(state.account));
  EnableWindow(signInOrOut, state.accountIdle());
  EnableWindow(cancelSignIn, signingIn);
  EnableWindow(reopenBrowser, signingIn);
  EnableWindow(refreshStatus, state.account.signedIn && state.accountIdle());
  controls_.setFont(heading, state.page == Page::home ? Font::status : Font::section);
  if (state.page != Page::optionalSetup && state.page != Page::firstRun) placeRail(state);
}

void PageFrame::placeRail(const PageState& state) {
  for (int index = 0; index < std::ssize(rail_); ++index) {
    controls_.setCurrent(rail_[index], kRailPages[index] == rail_page_of(state.page));
    controls_.placeControl(rail_[index], {16, 100 + 45 * index, 164, 40});
  }
  if (state.updateAvailable) controls_.placeControl(updateAvailable_, {16, 296, 164, 40});
}

void PageFrame::placeHeader(const wchar_t* titleText, const wchar_t* subtitleText) {
  set_window_text_if_changed(title_, titleText);
  set_window_text_if_changed(subtitle_, subtitleText);
  controls_.placeControl(title_, {228, 28, controls_.columnWidth(), 36});
  // Tall enough for the second line that long translations need in a narrow window.
  controls_.placeControl(subtitle_, {228, 70, controls_.columnWidth(), 36});
}

void PageFrame::placeHeader(const wchar_t* titleText, const wchar_t* subtitleText, int titleTop,
                            int subtitleTop) {
  set_window_text_if_changed(title_, titleText);
  set_window_text_if_changed(subtitle_, subtitleText);
  controls_.placeControl(title_, {228, titleTop, controls_.columnWidth(), 40});
  controls_.placeControl(subtitle_, {228, subtitleTop, controls_.columnWidth(), 40});
}

void PageFrame::placeSection(const std::wstring& headingText, int headingTop,
                             const std::wstring& detailText, int detailTop, int detailHeight) {
  set_window_text_if_changed(heading, headingText);
  set_window_text_if_changed(detail, detailText);
  controls_.placeControl(heading, {252, headingTop, controls_.innerWidth(), 38});
  controls_.placeControl(detail, {252, detailTop, controls_.innerWidth(), detailHeight});
}

}  // namespace pelmar
