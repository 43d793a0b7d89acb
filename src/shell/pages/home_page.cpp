#include "shell/pages/home_page.h"

#include <commctrl.h>

#include <algorithm>

#include "base/connection_code.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "shell/pages/device_row.h"
#include "shell/pages/status_texts.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxCodeInputUnits = 64;
constexpr int kMostVisibleRows = 3;
constexpr int kOwnCodeWidth = 180;
constexpr int kHeroTop = 36;
constexpr int kHeroBottom = 200;
constexpr int kComputersTop = 216;

const wchar_t* sharing_caption(const AccountStatus& account) {
  // With code connections on, "remote access" would promise more than the button does.
  if (account.codeSharing) {
    return account.sharing ? localize(L"계정 접속 끄기") : localize(L"계정 접속 켜기");
  }
  return account.sharing ? localize(L"원격 접속 끄기") : localize(L"원격 접속 켜기");
}

const wchar_t* code_caption(const AccountStatus& account) {
  if (account.codeConnected) return localize(L"연결 종료");
  if (account.codeSharing) return localize(L"코드 연결 끄기");
  return account.hasShownCode() ? localize(L"코드 연결 켜기") : localize(L"10자리 코드 만들기");
}

const wchar_t* code_detail(const PageState& state) {
  if (state.codeStateChecking) return localize(L"코드 연결 상태를 확인하고 있어요.");
  if (state.account.codeConnected) {
    return localize(L"이 코드로 연결한 기기가 이 PC를 사용하고 있어요.");
  }
  if (state.account.codeSharing) {
    return localize(L"상대 기기에서 이 코드를 입력하면, 이 PC에서 연결을 허용할 수 있어요.");
  }
  return localize(L"코드를 만들면 다른 기기에서 이 PC에 연결을 요청할 수 있어요.");
}

}  // namespace

// The sheet grows with the list, and the log button follows the kind of the last request.
struct HomePage::Sections {
  Sections(const PageState& state, int rowCount)
      : logFollowsCode(state.codeRequest || !state.account.signedIn),
        listHeight(kDeviceRowHeight * std::clamp(rowCount, 1, kMostVisibleRows)),
        computersBottom(state.account.signedIn ? (state.codeRequest ? 308 : 350) + listHeight
                                               : 358),
        codeTop(computersBottom + 16),
        codeSectionTop(computersBottom + 158 + (logFollowsCode ? 44 : 0)),
        footerTop(codeSectionTop + 132) {}

  bool logFollowsCode;
  int listHeight;
  int computersBottom;
  int codeTop;
  int codeSectionTop;
  int footerTop;
};

HomePage::HomePage(ControlSet& controls, const PageState& state, PageFrame& frame,
                   DeviceList& devices)
    : controls_(controls),
      state_(state),
      frame_(frame),
      devices_(devices),
      sheet_(controls, {.name = localize(L"다른 컴퓨터 연결과 이 PC"),
                        .cardRadius = 14,
                        .focusMargin = 16,
                        .panelFailure = "Cannot initialize home panel",
                        .itemFailure = "Cannot initialize home item"}),
      thisPc_(label(localize(L"이 PC"), Font::section)),
      stopScreen_(button(Command::stopScreen, localize(L"화면 전송 중단"), kPrimaryButton)),
      toggleSharing_(button(Command::toggleSharing, L"", kPrimaryButton)),
      computersHeading_(label(L"", Font::section)),
      cancelRequest_(button(Command::cancelRequest, localize(L"연결 요청 취소"))),
      goToSignIn_(button(Command::goToSignIn, localize(L"로그인"), kPrimaryButton)),
      codeHeading_(label(localize(L"코드로 컴퓨터 연결"), Font::section)),
      codeInput_(sheet_.adopt(
          controls.createControl(L"EDIT", L"", Command::codeInput, ES_AUTOHSCROLL | WS_TABSTOP))),
      connect_(button(Command::connectCode, L"", kPrimaryButton)),
      codeNotice_(
          label(localize(L"10자리 코드로 연결을 요청하세요."), Font::small, Tone::secondary)),
      copyLog_(button(Command::copyLogOnHome, localize(L"최근 연결 로그 복사"))),
      ownCodeHeading_(label(localize(L"이 PC의 코드"), Font::section)),
      ownCode_(label(localize(L"코드 연결을 켜 주세요."), Font::status)),
      copyCode_(button(Command::copyCode, localize(L"복사"))),
      toggleCode_(button(Command::toggleCodeSharing, L"", kPrimaryButton)),
      codeDetail_(label(L"", Font::small, Tone::secondary)) {
  for (const HWND shared : {devices.refreshButton, devices.list, frame.readiness}) {
    sheet_.adopt(shared);
  }
  sheet_.frame(codeInput_);
  SendMessageW(codeInput_, EM_SETLIMITTEXT, kMaxCodeInputUnits, 0);
  Edit_SetCueBannerText(codeInput_, localize(L"코드 주소 입력"));
  add_behaviour(
      codeInput_, [this](HWND, auto... message) { return onCodeInputMessage(message...); },
      "Cannot initialize connection code input");
}

HWND HomePage::label(const wchar_t* text, Font font, Tone tone) {
  return controls_.label(text, font, tone);
}

HWND HomePage::button(Command id, const wchar_t* text, ButtonLook look) {
  return sheet_.adopt(controls_.button(id, text, look));
}

void HomePage::layoutHome() {
  frame_.placeHeader(localize(L"홈"),
                     localize(L"이 PC의 연결 상태를 확인하고, 다른 컴퓨터에도 연결할 수 있어요."));
  const Sections sections(state_, devices_.rowCount());
  const std::array<ScrollSheet::Card, 3> cards{{{kComputersTop, sections.computersBottom},
                                                {sections.codeTop, sections.footerTop},
                                                {kHeroTop, kHeroBottom, Surface::hero}}};
  const Box viewport{228, 108, controls_.columnWidth(),
                     std::max(controls_.clientHeight() - 124, 120)};
  const int width = sheet_.beginLayout(viewport, sections.codeSectionTop + 192, cards);
  placeHero(width);
  placeComputers(width, sections);
  placeCodeInput(width, sections);
  placeOwnCode(width, sections);
  sheet_.place(frame_.readiness, {2, sections.footerTop + 16, 190, 32});
  sheet_.endLayout();
}

void HomePage::refreshHeroDetail() const {
  set_window_text_if_changed(frame_.detail, hero_detail_text(state_));
}

void HomePage::placeHero(int width) {
  const AccountStatus& account = state_.account;
  set_window_text_if_changed(frame_.heading, hero_heading_text(account));
  refreshHeroDetail();
  set_window_text_if_changed(toggleSharing_, sharing_caption(account));
  EnableWindow(toggleSharing_, account.signedIn && state_.accountIdle());
  EnableWindow(stopScreen_, account.showsScreen() && !state_.screenStopRequested);

  sheet_.place(thisPc_, {2, 2, width, 28});
  sheet_.place(frame_.heading, {24, 54, width, 32});
  sheet_.place(frame_.detail, {24, 94, width, 48});
  if (account.showsScreen()) sheet_.place(stopScreen_, {24, 154, 196, 34});
  if (account.signedIn && !account.codeConnected) {
    sheet_.place(toggleSharing_,
                 {account.showsScreen() ? 232 : 24, 154, std::min(width - 208, 196), 34});
  }
}

void HomePage::placeComputers(int width, const Sections& sections) {
  const bool signedIn = state_.account.signedIn;
  set_window_text_if_changed(
      computersHeading_, signedIn ? localize(L"접속할 컴퓨터") : localize(L"같은 계정의 컴퓨터"));
  sheet_.place(computersHeading_, {24, 232, width - 120, 24});
  if (!signedIn) {
    sheet_.place(devices_.notice, {24, 268, width, 26});
    sheet_.place(goToSignIn_, {24, 304, 168, 36});
    return;
  }
  sheet_.place(devices_.refreshButton, {width - 80, 226, 104, 32});
  sheet_.place(devices_.list, {24, 268, width, sections.listHeight});
  sheet_.place(devices_.notice, {24, 274 + sections.listHeight, width, 26});
  if (sections.logFollowsCode) return;
  if (state_.requestPending) {
    sheet_.place(cancelRequest_, {24, sections.computersBottom - 46, 176, 34});
  } else {
    sheet_.place(copyLog_, {24, sections.computersBottom - 44, std::min(width, 220), 32});
  }
}

void HomePage::placeCodeInput(int width, const Sections& sections) {
  updateCodeInput();
  const int top = sections.codeTop;
  sheet_.place(codeHeading_, {24, top + 16, width, 24});
  sheet_.place(codeInput_, {36, top + 62, width - 200, 24});
  sheet_.place(connect_, {width - 136, top + 54, 160, 40});
  sheet_.place(codeNotice_, {24, top + 101, width, 36});
  if (sections.logFollowsCode) sheet_.place(copyLog_, {24, top + 141, std::min(width, 220), 32});
}

void HomePage::placeOwnCode(int width, const Sections& sections) {
  const AccountStatus& account = state_.account;
  const bool hasCode = account.hasShownCode();
  set_window_text_if_changed(toggleCode_, code_caption(account));
  set_window_text_if_changed(codeDetail_, code_detail(state_));
  EnableWindow(toggleCode_, state_.accountIdle());
  EnableWindow(copyCode_, account.codeSharing && hasCode);

  const int top = sections.codeSectionTop;
  const int copyWidth = hasCode ? 84 : 0;
  // In a narrow window the button gives way to the digits, and a sentence in their place shrinks.
  const int toggleWidth = std::min({width / 2, 208, width - copyWidth - 16 - kOwnCodeWidth});
  const int rest = width - toggleWidth;
  controls_.setFont(ownCode_, hasCode || rest >= 2 * kOwnCodeWidth ? Font::status : Font::section);
  sheet_.place(ownCodeHeading_, {24, top + 4, width, 24});
  sheet_.place(ownCode_, {24, top + 34, rest - copyWidth - 16, 34});
  if (hasCode) sheet_.place(copyCode_, {rest - copyWidth + 16, top + 32, copyWidth, 36});
  sheet_.place(toggleCode_, {rest + 24, top + 32, toggleWidth, 36});
  sheet_.place(codeDetail_, {24, top + 80, width, 42});
}

std::optional<std::string> HomePage::enteredCode() const {
  return normalize_connection_code(window_text(codeInput_).substr(0, kMaxCodeInputUnits));
}

void HomePage::updateCodeInput() {
  const bool cancels = state_.requestPending && state_.codeRequest;
  set_window_text_if_changed(connect_, cancels ? localize(L"연결 요청 취소") : localize(L"연결"));
  EnableWindow(connect_, state_.requestPending ? cancels : enteredCode().has_value());
  EnableWindow(codeInput_, !state_.requestPending);
}

void HomePage::show_pc_code(const std::wstring& code) const {
  set_window_text_if_changed(ownCode_, pc_code_text(code));
}

void HomePage::setCodeNotice(const std::wstring& text) const {
  set_window_text_if_changed(codeNotice_, text);
}

std::optional<LRESULT> HomePage::onCodeInputMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
    case WM_PRINTCLIENT:
      // The cue banner is for screen readers: its own grey ignores the palette.
      if (GetWindowTextLengthW(codeInput_) != 0 || GetFocus() == codeInput_) break;
      if (message == WM_PAINT) {
        return paint_window(codeInput_, [this](HDC dc, const RECT&) { paintPlaceholder(dc); });
      }
      paintPlaceholder(reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_KEYDOWN:
      if (wparam != VK_RETURN) break;
      if (IsWindowEnabled(connect_)) {
        SendMessageW(GetParent(codeInput_), WM_COMMAND, static_cast<WPARAM>(Command::connectCode),
                     reinterpret_cast<LPARAM>(connect_));
      }
      return 0;
    case WM_CHAR:
      if (wparam == L'\r') return 0;
      break;
    case WM_GETDLGCODE:
      if (wparam != VK_RETURN) break;
      return DefSubclassProc(codeInput_, message, wparam, lparam) | DLGC_WANTALLKEYS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(codeInput_, nullptr, TRUE);
      break;
    default:
      break;
  }
  return std::nullopt;
}

void HomePage::paintPlaceholder(HDC dc) const {
  const Theme& theme = controls_.theme();
  const RECT client = client_rect(codeInput_);
  FillRect(dc, &client, theme.brush(Surface::card));
  theme.drawText(dc, localize(L"코드 주소 입력"), client, Font::body, theme.palette().secondaryText,
                 DT_SINGLELINE | DT_VCENTER);
}

}  // namespace pelmar
