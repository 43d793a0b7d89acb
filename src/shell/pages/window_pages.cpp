/*
 * Joins the pages of one window: it owns the shared PageState, passes window messages to the right
 * page and control, and redraws after a change. Setters store their value in state_ and then
 * either refresh single labels or run refreshLayout, which lays out the current page and repairs
 * the focus. navigate maps a command to a page and prepares that page before the layout. The
 * device list is shared by the home and registered devices pages, so its updates can affect both.
 */
#include "shell/pages/window_pages.h"

#include <commctrl.h>
#include <windowsx.h>

#include "base/process.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

// Hands the window back so that it can run inside the constructor's initializer list: the common
// control classes have to be registered before a control of such a class, like the slider, is
// created.
HWND with_common_controls(HWND window) {
  const INITCOMMONCONTROLSEX classes{sizeof classes, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&classes);
  return window;
}

std::wstring version_text() { return utf8_to_wide(executable_version_text()); }

// Several commands can lead to one page, as with the back buttons. An empty result tells navigate
// that the command is not about pages. The permissions, optional setup and first run pages have no
// command here; editSelectedDevice opens the first of them.
std::optional<Page> page_opened_by(Command command) {
  switch (command) {
    case Command::home:
      return Page::home;
    case Command::account:
    case Command::goToSignIn:
    case Command::backToAccount:
      return Page::account;
    case Command::settings:
    case Command::updateAvailable:
      return Page::settings;
    case Command::about:
      return Page::about;
    case Command::approvedDevices:
      return Page::approvedDevices;
    case Command::registeredDevices:
    case Command::backToDevices:
      return Page::registeredDevices;
    case Command::readiness:
      return Page::readiness;
    default:
      return std::nullopt;
  }
}

// The cursor is in screen coordinates, as WM_MOUSEWHEEL delivers it and GetWindowRect expects.
// IsWindowVisible also checks the parents, so a control on a hidden page does not count.
bool is_under(HWND control, POINT cursor) {
  RECT rect{};
  return IsWindowVisible(control) && GetWindowRect(control, &rect) && PtInRect(&rect, cursor);
}

bool can_scroll(HWND list, int delta) {
  SCROLLINFO bar{.cbSize = sizeof bar, .fMask = SIF_RANGE | SIF_PAGE | SIF_POS};
  if (!GetScrollInfo(list, SB_VERT, &bar)) return false;
  // The last reachable position lies one page before the end of the range. With a range of 0 to 19
  // and a page of 5 it is 19 - 5 + 1 = 15. A page of 0 counts as 1, which makes the end of the
  // range itself reachable.
  const int last = bar.nMax - std::max(static_cast<int>(bar.nPage), 1) + 1;
  // A negative delta scrolls down and needs room below; otherwise there must be room above.
  // Content that fits on one page has no room either way.
  return bar.nMin < last && (delta < 0 ? bar.nPos < last : bar.nPos > bar.nMin);
}

}  // namespace

// Members are built in the order in which the class declares them. The state, controls, frame and
// device list have to stay ahead of the pages that are given them.
WindowPages::WindowPages(HWND window, Page firstPage)
    : state_{.page = firstPage, .firstRunPreparation = firstPage == Page::firstRun},
      controls_(with_common_controls(window)),
      frame_(controls_),
      devices_(controls_, state_),
      home_(controls_, state_, frame_, devices_),
      account_(controls_, state_, frame_),
      about_(controls_, state_, frame_, version_text()),
      settings_(controls_, state_, version_text()),
      registered_(controls_, frame_, devices_),
      approved_(controls_, state_, frame_),
      permissions_(controls_, frame_),
      readiness_(controls_, frame_),
      optionalSetup_(controls_, frame_),
      firstRun_(controls_, state_, frame_) {
  refreshLayout();
}

std::optional<LRESULT> WindowPages::handleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      return paint_window(controls_.window(),
                          [this](HDC dc, const RECT&) { controls_.paintBackground(dc); });
    case WM_ERASEBKGND:
      // Reports the background as erased, so that it is painted once, in WM_PAINT, and does not
      // flicker.
      return TRUE;
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      // Device rows and language entries have drawing of their own; other owner-drawn controls
      // share the general routine.
      if (item.hwndItem == devices_.list) {
        devices_.drawDeviceRow(item);
      } else if (item.hwndItem == settings_.control(Command::language)) {
        settings_.drawLanguageItem(item);
      } else {
        controls_.drawItem(item);
      }
      return TRUE;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      // The result is the brush with which Windows fills the control's background.
      return reinterpret_cast<LRESULT>(
          controls_.drawStatic(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam)));
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      controls_.use_system_theme();
      refreshLayout();
      return 0;
    case WM_HSCROLL:
      // A slider goes on telling the window in which it was created, not the sheet it moved to.
      if (reinterpret_cast<HWND>(lparam) != settings_.control(Command::fitScale)) break;
      return SendMessageW(GetParent(reinterpret_cast<HWND>(lparam)), message, wparam, lparam);
    case WM_MOUSEWHEEL:
      if (route_mouse_wheel({controls_.window(), message, wparam, lparam})) return 0;
      // Not taken, so the empty result leaves the message to the caller. This is also the way out
      // for a wheel message that comes back while one is being routed.
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool WindowPages::route_mouse_wheel(const MSG& message) {
  const HWND window = controls_.window();
  if (message.message != WM_MOUSEWHEEL || routingWheel_) return false;
  // The message may be meant for a control inside the window, but one for another window is left
  // alone.
  if (message.hwnd != window && !IsChild(window, message.hwnd)) return false;
  const HWND target = wheelTarget({GET_X_LPARAM(message.lParam), GET_Y_LPARAM(message.lParam)},
                                  GET_WHEEL_DELTA_WPARAM(message.wParam));
  if (!target) return false;
  // With Shift or Ctrl held a list hands the message up to its parents, and so back to here.
  routingWheel_ = true;
  // SendMessageW returns after the target has handled the message, so the flag covers exactly the
  // time in which it can come back.
  SendMessageW(target, WM_MOUSEWHEEL, message.wParam, message.lParam);
  routingWheel_ = false;
  return true;
}

HWND WindowPages::wheelTarget(POINT cursor, int delta) const {
  if (is_under(settings_.viewport(), cursor)) return settings_.viewport();
  const bool overHome = is_under(home_.viewport(), cursor);
  // Only the part of the list that the viewport shows counts.
  if (state_.page == Page::home && !overHome) return nullptr;
  // A list under the pointer goes first as long as it can move in this direction. At its end the
  // home viewport takes over; on a page without that viewport the wheel is left unhandled.
  for (const HWND list : {devices_.list, approved_.list()}) {
    if (is_under(list, cursor) && can_scroll(list, delta)) return list;
  }
  return overHome ? home_.viewport() : nullptr;
}

// Changes fonts and row heights but places nothing. Follow it with refreshLayout when the controls
// have to fit the new sizes.
void WindowPages::createFonts() {
  controls_.createFonts();
  devices_.applyRowHeight();
  settings_.createLanguageFonts(GetDpiForWindow(controls_.window()));
}

void WindowPages::refreshLayout() {
  const HWND window = controls_.window();
  // A minimized window has no size to lay out in. Restoring it sends WM_SIZE.
  if (IsIconic(window)) return;
  // Taken before the layout, which may hide or disable the focused control and so lose the focus.
  const HWND focus = GetFocus();
  controls_.beginLayout();
  frame_.refresh(state_);
  layoutPage();
  controls_.endLayout();
  // Leaves the focus alone when it was outside the window's controls, so that a background update
  // does not pull it away from another window.
  if (!IsChild(window, focus) || !IsWindowVisible(window)) return;
  const bool usable = IsWindowVisible(focus) && IsWindowEnabled(focus);
  // A control that went away or was disabled passes the focus to the first tab stop. If there is
  // none, the window itself takes it, so that keys still arrive.
  const HWND wanted = usable ? focus : GetNextDlgTabItem(window, nullptr, FALSE);
  if (GetFocus() != wanted) SetFocus(wanted ? wanted : window);
}

void WindowPages::layoutPage() {
  switch (state_.page) {
    case Page::home:
      return home_.layoutHome();
    case Page::account:
      return account_.layout();
    case Page::settings:
      return settings_.layoutSettings();
    case Page::about:
      return about_.layout();
    case Page::approvedDevices:
      return approved_.layout();
    case Page::registeredDevices:
      return registered_.layout();
    case Page::readiness:
      return readiness_.layout();
    case Page::permissions:
      return permissions_.layout();
    case Page::optionalSetup:
      return optionalSetup_.layout();
    case Page::firstRun:
      return firstRun_.layout();
  }
}

bool WindowPages::navigate(Command command) {
  const std::optional<Page> page = page_opened_by(command);
  if (!page) return false;
  // Returns true although the page stays: the command is used up. endFirstRun therefore has to
  // clear the flag before it navigates.
  if (state_.firstRunPreparation) return true;

  state_.page = *page;
  // The update button leaves an open permission edit as it is.
  if (command != Command::updateAvailable) permissions_.clearDeviceSelection();
  // Both pages show the shared device list, so it is rebuilt before either is laid out.
  if (page == Page::home || page == Page::registeredDevices) devices_.rebuild();
  if (command == Command::settings) settings_.scrollToTop();
  if (command == Command::updateAvailable) settings_.scrollToUpdates();
  refreshLayout();
  // After the layout, because refreshLayout may move the focus itself.
  if (command == Command::updateAvailable) SetFocus(settings_.control(Command::update));
  return true;
}

void WindowPages::endFirstRun() {
  state_.firstRunPreparation = false;
  navigate(Command::home);
}

Json WindowPages::editSelectedDevice() {
  // The request is tied to the list's current generation. When a newer list arrives,
  // showRegisteredDevices uses the generation to decide whether the permissions may stay open.
  Json request = permissions_.show_device_permissions(
      devices_.selectedDeviceId(), devices_.generation(), devices_.selectedDeviceName());
  state_.page = Page::permissions;
  refreshLayout();
  return request;
}

void WindowPages::showAccountStatus(AccountStatus status) {
  state_.account = std::move(status);
  // A new status settles whatever was being waited for, so both waiting marks are cleared before
  // the pages are laid out.
  state_.codeStateChecking = false;
  state_.screenStopRequested = false;
  // An empty value means that the status says nothing about this switch, and the box keeps its
  // state.
  if (const std::optional<bool> on = state_.account.startSharing) {
    set_checked(settings_.control(Command::startSharing), *on);
  }
  if (!state_.account.signedIn) forgetAccount();
  home_.show_pc_code(state_.account.code);
  showAccountNotice(state_.account.notice);
  refreshLayout();
}

// Replaces the rows of the former account with sign-in hints, so that no device or viewer of it
// stays visible after signing out. The layout is left to showAccountStatus.
void WindowPages::forgetAccount() {
  permissions_.clearDeviceSelection();
  approved_.showApprovedViewers(Json::array(), "",
                                localize(L"로그인하면 이 PC의 승인 목록을 볼 수 있어요."));
  devices_.showRegisteredDevices({{"rows", Json::array()}},
                                 localize(L"로그인하면 등록된 기기를 볼 수 있어요."));
}

// Writes the label without touching state_, so the text lasts until the next account status brings
// its own notice.
void WindowPages::showAccountNotice(const std::wstring& text) const {
  set_window_text_if_changed(frame_.accountNotice, text);
}

void WindowPages::setAccountRequestPending(bool pending) {
  // A repeated value changes nothing visible and skips the layout.
  if (std::exchange(state_.codeStateChecking, pending) != pending) refreshLayout();
}

void WindowPages::markScreenStopRequested() {
  // Stays set until the next account status arrives.
  state_.screenStopRequested = true;
  refreshLayout();
}

// This comes every second during a session, so it touches only the two labels that show it.
void WindowPages::showHostStatus(const Json& status) {
  state_.hostStatus = status;
  if (state_.page == Page::home) home_.refreshHeroDetail();
  about_.refreshInfoStatus();
}

void WindowPages::setAudioRestorePending(bool pending) {
  if (std::exchange(state_.audioRestorePending, pending) != pending) about_.refreshInfoStatus();
}

void WindowPages::showRegisteredDevices(const Json& message, const std::wstring& notice) {
  const int rowsBefore = devices_.rowCount();
  devices_.showRegisteredDevices(message, notice);
  registered_.refreshButtons();
  // Compared after the new list has been taken in, so the generation is the current one.
  permissions_.closeUnlessOfGeneration(devices_.generation());
  // On the home page a different number of rows calls for a new layout. With the same number the
  // list's own update is enough.
  if (state_.page == Page::home && devices_.rowCount() != rowsBefore) refreshLayout();
}

void WindowPages::showChecklist(const ReadinessChecklist& checklist, bool preparationRunning) {
  state_.checklist = checklist;
  state_.preparationRunning = preparationRunning;
  refreshLayout();
}

void WindowPages::showUpdateButtons(bool busy, bool available, bool installable,
                                    const std::wstring& status) {
  settings_.showUpdate(busy, available, installable, status);
  // The buttons follow every call, but the layout runs again only when availability flips.
  if (std::exchange(state_.updateAvailable, available) != available) refreshLayout();
}

void WindowPages::beginRequest(RequestSource source, const wchar_t* notice) {
  // Set first, because setNotice below chooses its place by it. It stays set after the request
  // ends, so a late answer appears in the same place.
  state_.codeRequest = source == RequestSource::code;
  // Before the input is disabled, which would send the focus to the top of the window.
  if (state_.codeRequest) home_.focusConnectButton();
  setRequestPending(true);
  setNotice(notice);
}

void WindowPages::setRequestPending(bool pending) {
  if (std::exchange(state_.requestPending, pending) != pending) refreshLayout();
}

void WindowPages::setNotice(const std::wstring& text, bool remember) {
  if (state_.codeRequest) {
    home_.setCodeNotice(text);
  } else {
    // The remember flag concerns the device list alone and has no effect for a code request.
    devices_.setNotice(text, remember);
  }
}

}  // namespace pelmar
