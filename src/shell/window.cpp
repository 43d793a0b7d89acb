#include "shell/window.h"

#include <algorithm>

#include "base/process.h"
#include "base/trace.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "i18n/user_text.h"
#include "shell/dialogs.h"
#include "shell/pages/status_texts.h"
#include "shell/resources.h"

namespace pelmar {
namespace {

constexpr UINT kAccountEventsMessage = WM_APP + 3;
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 500;
constexpr UINT_PTR kCopiedTimer = 7303;
constexpr UINT kCopiedMs = 2200;

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// Client areas, in device-independent pixels.
constexpr SIZE kFirstSize{960, 680};
constexpr SIZE kSmallestSize{784, 600};

UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

POINT scaled(SIZE dips, UINT dpi) {
  const auto scale = [dpi](int length) {
    return MulDiv(length, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  };
  return {scale(dips.cx), scale(dips.cy)};
}

POINT outer_size(SIZE client, UINT dpi) {
  const POINT inner = scaled(client, dpi);
  RECT rect{0, 0, inner.x, inner.y};
  AdjustWindowRectExForDpi(&rect, kStyle, FALSE, 0, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

POINT within(POINT size, const RECT& workArea) {
  return {std::min(size.x, workArea.right - workArea.left),
          std::min(size.y, workArea.bottom - workArea.top)};
}

// Windows may have put the window on a monitor of another size and scale than the primary one.
void fit_to_monitor(HWND window) {
  MONITORINFO monitor{.cbSize = sizeof monitor};
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const POINT size = within(outer_size(kFirstSize, GetDpiForWindow(window)), monitor.rcWork);
  SetWindowPos(window, nullptr, 0, 0, size.x, size.y, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool is_signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

std::wstring notice_of(const Json& object) {
  return notice_text(object.value("notice", std::string()));
}

}  // namespace

struct Window::Creation {
  const Features& features;
  const WindowOptions& options;
  std::unique_ptr<Window> window;
};

std::unique_ptr<Window> Window::create(const Features& features, const WindowOptions& options) {
  const HINSTANCE program = GetModuleHandleW(nullptr);
  const WNDCLASSW windowClass{.lpfnWndProc = procedure,
                              .hInstance = program,
                              .hIcon = LoadIconW(program, MAKEINTRESOURCEW(PELMAR_ICON)),
                              .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                              .hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                              .lpszClassName = kMainWindowClass};
  RegisterClassW(&windowClass);

  RECT workArea{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0);
  // Only a first guess: fit_to_monitor() gives the client area its size once the window is on
  // its monitor.
  const POINT size = within(scaled(kFirstSize, GetDpiForSystem()), workArea);
  Creation creation{features, options};
  const HWND window =
      CreateWindowExW(0, kMainWindowClass, L"Pelmar", kStyle, CW_USEDEFAULT, CW_USEDEFAULT, size.x,
                      size.y, nullptr, nullptr, program, &creation);
  require(window != nullptr, "Cannot create host window");
  fit_to_monitor(window);
  return std::move(creation.window);
}

Window::Window(HWND window, const Features& features, const WindowOptions& options)
    : window_(window),
      features_(features),
      options_(options),
      icons_(window),
      tray_(window, icons_),
      pages_(window, !options.smokeTest && read_welcome_pending() ? Page::firstRun : Page::home),
      account_(window, pages_),
      viewer_(pages_, account_),
      updates_(pages_, account_, viewer_, options.serviceHost.has_value()),
      approvals_({.ask =
                      [this](const auto&... request) {
                        return showConnectionRequest(window_, request...);
                      },
                  .post = [this](Json command) { account_.post(std::move(command)); },
                  .accepting =
                      [this] {
                        return pages_.state().account.sharing || pages_.state().account.codeSharing;
                      }}),
      settings_(window, pages_, account_, features, options.smokeTest),
      setup_(window, pages_, viewer_, features, options.smokeTest),
      devices_(window, pages_, account_, viewer_) {
  record_trace_environment();
  if (!options.smokeTest) startServices();
  SetTimer(window, kTickTimer, kTickMs, nullptr);
}

Window::~Window() {
  stopServices();
  // The controls call into the pages, so they must go first.
  if (reinterpret_cast<Window*>(GetWindowLongPtrW(window_, GWLP_USERDATA)) == this) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void Window::startServices() {
  if (options_.serviceHost) {
    // A service host is elevated, and Explorer's messages would not reach it.
    for (const UINT message : {TrayIcon::kMessage, taskbar_created_message()}) {
      ChangeWindowMessageFilterEx(window_, message, MSGFLT_ALLOW, nullptr);
    }
  }
  settings_.load(options_.serviceHost.has_value());
  tray_.updateTrayIcon();
  if (features_.startAccount) {
    account_.attach(features_.startAccount(
        [this](Json event) { queueAccountEvent(std::move(event)); }, options_.resumeSharing));
  }
  updates_.start(features_, window_);
}

void Window::stopServices() {
  quitting_ = true;
  approvals_.abandon();
  updates_.stop();
  viewer_.closeViewer();
  account_.stop();
  tray_.remove();
}

LRESULT CALLBACK Window::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    auto& creation =
        *static_cast<Creation*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    const bool created = ignore_failure(
        [&] { creation.window.reset(new Window(window, creation.features, creation.options)); });
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation.window.get()));
    return created ? 0 : -1;
  }
  if (auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    try {
      if (const auto answer = self->handleMessage(message, wparam, lparam)) return *answer;
    } catch (const std::exception& error) {
      ignore_failure([&] { self->showFailure(error); });
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Window::showFailure(const std::exception& error) {
  pages_.refreshLayout();
  pages_.showAccountNotice(notice_text(user_error_text(error.what())));
}

bool Window::preTranslateMessage(MSG& message) {
  if (pages_.route_mouse_wheel(message)) return true;
  if (viewer_.viewer() && viewer_.viewer()->preTranslateMessage(message)) return true;
  const OutboundViewer* viewer = viewer_.viewer();
  if (!viewer || !viewer->ownsWindow(message.hwnd)) return IsDialogMessageW(window_, &message);
  // Anywhere else in the viewer, Tab and the arrows belong to the remote computer.
  const HWND panel = viewer->settingsPanel();
  return panel && IsWindowVisible(panel) &&
         (panel == message.hwnd || IsChild(panel, message.hwnd)) &&
         IsDialogMessageW(panel, &message);
}

std::optional<LRESULT> Window::handleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      handleCommand(static_cast<Command>(LOWORD(wparam)), HIWORD(wparam));
      return 0;
    case WM_TIMER:
      wparam == kCopiedTimer ? resetCopyButtons() : tick();
      return 0;
    case kAccountEventsMessage:
      consumeAccountEvents();
      return 0;
    case TrayIcon::kMessage:
      onTrayMessage(static_cast<UINT>(lparam));
      return 0;
    case UpdateFlow::kStateChangedMessage:
      updates_.onStateChanged();
      return 0;
    case WM_SIZE:
      pages_.refreshLayout();
      account_.updateDirectoryVisibility(wparam == SIZE_MINIMIZED);
      return 0;
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize =
          outer_size(kSmallestSize, pages_.theme().dpi());
      return 0;
    case WM_DPICHANGED:
      onDpiChanged(*reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_CLOSE:
      onCloseRequest();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) quit(QuitReason::sessionEnd);
      return 0;
    case WM_DESTROY:
      trace_event(ConnectionEvent::appWindowDestroyed);
      KillTimer(window_, kTickTimer);
      PostQuitMessage(0);
      return 0;
    default:
      observeMessage(message, wparam);
      return pages_.handleMessage(message, wparam, lparam);
  }
}

// The messages that also get Windows' default handling.
void Window::observeMessage(UINT message, WPARAM wparam) {
  switch (message) {
    case WM_SHOWWINDOW:
      account_.updateDirectoryVisibility(!wparam);
      break;
    case WM_ACTIVATEAPP:
      account_.updateDirectoryVisibility(!wparam);
      if (!wparam) break;
      // The user may be coming back from Windows' settings.
      setup_.markComponentsStale();
      if (pages_.state().page == Page::readiness) setup_.startReadinessCheck();
      break;
    case WM_DISPLAYCHANGE:
    case WM_DEVICECHANGE:
      ++display_change_count;
      setup_.markComponentsStale();
      break;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMRESUMEAUTOMATIC) updates_.checkAutomatically();
      break;
    default:
      if (message == taskbar_created_message() && !options_.smokeTest) tray_.addAgain();
  }
}

void Window::onDpiChanged(const RECT& suggested) {
  // First, so that the new size is not held against the smallest size at the old scale.
  pages_.createFonts();
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  icons_.updateDpiIcons();
  if (tray_.added()) tray_.updateTrayIcon();
  pages_.refreshLayout();
}

void Window::onTrayMessage(UINT mouseMessage) {
  if (mouseMessage == WM_LBUTTONUP || mouseMessage == WM_LBUTTONDBLCLK) {
    restore_and_raise(window_);
  } else if (mouseMessage == WM_RBUTTONUP) {
    tray_.showMenu(pages_.state(), pages_.settings().control(Command::allowControl));
  }
}

void Window::handleCommand(Command command, UINT notification) {
  if (command == Command::trayQuit) return quit(QuitReason::tray);
  if (command == Command::copyLogOnHome) return copyConnectionLog(pages_.home().copyLogButton());
  if (command == Command::copyLogOnAbout) return copyConnectionLog(pages_.about().copyLogButton());
  if (updates_.preparing() && command != Command::language) return settings_.showStoredSwitches();
  if (openPage(command) || settings_.handleCommand(command, notification) ||
      setup_.handleCommand(command) || devices_.handleCommand(command, notification)) {
    return;
  }
  const AccountStatus& status = pages_.state().account;
  switch (command) {
    case Command::signInOrOut:
    case Command::cancelSignIn:
    case Command::toggleSharing:
    case Command::toggleCodeSharing:
    case Command::refreshStatus:
      return account_.sendAccountCommand(command);
    case Command::reopenBrowser:
      return settings_.openPath(status.authorizationUrl);
    case Command::copySignInLink:
      copy_text_to_clipboard(window_, status.authorizationUrl);
      return;
    case Command::copyCode:
      copy_text_to_clipboard(window_, status.code);
      return;
    case Command::viewMyComputers:
      return account_.finishFirstRunPreparation();
    case Command::update:
      return updates_.onButton(monotonic_now());
    default:
      return trayCommand(command);
  }
}

void Window::trayCommand(Command command) {
  switch (command) {
    case Command::traySharing:
      if (pages_.state().account.signedIn) account_.sendAccountCommand(Command::toggleSharing);
      return;
    case Command::trayCodeSharing:
      return account_.sendAccountCommand(Command::toggleCodeSharing);
    case Command::traySettings:
    case Command::trayAccount:
      openPage(command == Command::traySettings ? Command::settings : Command::account);
      return restore_and_raise(window_);
    case Command::trayOpen:
      return restore_and_raise(window_);
    default:
      return;
  }
}

bool Window::openPage(Command command) {
  if (!pages_.navigate(command)) return false;
  const Page page = pages_.state().page;
  if (page == Page::settings) setup_.refreshComponentRows();
  if (page == Page::approvedDevices) account_.postType("approvedViewers");
  if (page == Page::readiness) setup_.startReadinessCheck();
  account_.updateDirectoryVisibility();
  return true;
}

void Window::copyConnectionLog(HWND button) {
  const std::wstring log = features_.connection_log_text ? features_.connection_log_text() : L"";
  resetCopyButtons();
  if (log.empty()) {
    SetWindowTextW(button, localize(L"저장된 연결 오류가 없어요"));
  } else if (!options_.smokeTest && copy_text_to_clipboard(window_, log)) {
    SetWindowTextW(button, localize(L"연결 로그를 복사했어요"));
  }
  SetTimer(window_, kCopiedTimer, kCopiedMs, nullptr);
}

void Window::resetCopyButtons() {
  KillTimer(window_, kCopiedTimer);
  for (const HWND button : {pages_.home().copyLogButton(), pages_.about().copyLogButton()}) {
    set_window_text_if_changed(button, localize(L"최근 연결 로그 복사"));
  }
}

void Window::queueAccountEvent(Json event) {
  if (quitting_) return;
  accountEvents_.push(std::move(event));
  PostMessageW(window_, kAccountEventsMessage, 0, 0);
}

void Window::consumeAccountEvents() {
  const std::deque<Json> batch = accountEvents_.takeAll();
  // Every event is read before any is acted on, and one that cannot be read or applied is dropped
  // alone: a malformed event must not take an approval of the same batch with it.
  std::vector<std::pair<std::string, const Json*>> events;
  for (const Json& event : batch) {
    try {
      events.emplace_back(event.at("type").get<std::string>(), &event);
    } catch (const std::exception& error) {
      showFailure(error);
    }
  }
  // A prompt runs a message loop in which newer events are applied. It therefore waits for the end
  // of the batch, or the rest of the batch would overwrite them afterwards.
  const Json* approval = nullptr;
  for (const auto& [type, event] : events) {
    if (quitting_) return;
    if (type == "approval") {
      if (!approval_invalidated(batch, *event)) approval = event;
      continue;
    }
    try {
      applyAccountEvent(type, *event);
    } catch (const std::exception& error) {
      showFailure(error);
    }
  }
  if (quitting_ || batch.empty()) return;
  viewer_.pollViewer();
  if (approval) approvals_.handleApprovalRequest(*approval);
}

void Window::applyAccountEvent(const std::string& type, const Json& event) {
  if (type == "state") {
    pages_.showAccountStatus(AccountStatus::parse(event));
    account_.finishFirstRunPreparation();
  } else if (type == "updatePreparation") {
    if (!updates_.onPreparation(event)) return;
    if (options_.serviceHost) exitCode_ = HostExitCode::relaunchShown;
    quit(QuitReason::update);
  } else if (type == "viewerReady") {
    pages_.setRequestPending(false);
    pages_.setNotice(localize(L"연결을 준비하고 있어요…"));
    viewer_.openViewer();
  } else if (type == "viewerNotice") {
    showViewerNotice(event);
  } else if (type == "registeredDevices") {
    pages_.showRegisteredDevices(event.at("value"), notice_of(event.at("value")));
  } else if (type == "devicePermissions") {
    pages_.permissions().showDevicePermissions(event);
  } else if (type == "approvedViewers") {
    pages_.approved().showApprovedViewers(event.at("rows"), event.value("revision", std::string()),
                                          notice_of(event));
  } else if (type == "consoleEnrollmentUnavailable") {
    if (pages_.state().page != Page::approvedDevices) return;
    pages_.approved().setNotice(localize(L"Windows 잠금 해제 설정을 완료하지 못했어요."));
  } else if (type == "lockScreenRelayEnrolled") {
    showRelayEnrolled(event);
  } else if (type == "diagnostics") {
    pages_.showHostStatus(event.at("value"));
  } else if (type == "approvalInvalidated") {
    approvals_.approvalUpdate(event);
  }
}

void Window::showViewerNotice(const Json& event) {
  pages_.setRequestPending(event.value("pending", false));
  if (event.value("adapterUnavailable", false)) {
    pages_.setNotice(viewer_decoder_unavailable_text(), true);
  } else {
    pages_.setNotice(notice_text(event.at("text").get<std::string>()));
  }
}

void Window::showRelayEnrolled(const Json& event) {
  pages_.approved().setNotice(localize(L"이 기기에서 Windows 잠금 해제를 사용할 수 있어요."));
  // An enrollment by password happens with nobody at the PC, so its owner has to be told.
  if (!event.value("password", false)) return;
  std::wstring text = device_row_label(event.value("name", std::string()));
  if (!text.empty()) text += L'\n';
  text += localize(
      L"기기가 원격 잠금 해제에 등록됐어요. 원하지 않으면 승인된 기기에서 승인을 해제하세요.");
  tray_.showTrayBalloon(localize(L"원격 잠금 해제 등록"), text);
}

void Window::tick() {
  if (options_.serviceHost && !quitting_) superviseServiceHost(*options_.serviceHost);
  if (quitting_) return;
  settings_.tick();
  setup_.tick();
  updates_.tick(monotonic_now());
  account_.updateDirectoryVisibility();
  viewer_.pollViewer();
  if (features_.audio_output_restore_pending) {
    pages_.setAudioRestorePending(features_.audio_output_restore_pending());
  }
}

void Window::superviseServiceHost(const ServiceHostEvents& events) {
  if (is_signalled(events.show)) restore_and_raise(window_);
  if (!is_signalled(events.quit) || !isIdle() || owns_foreground(window_)) return;
  const bool shown = IsWindowVisible(window_) && !IsIconic(window_);
  exitCode_ = shown ? HostExitCode::relaunchShown : HostExitCode::relaunchHidden;
  quit(QuitReason::controlService);
}

bool Window::isIdle() const {
  const PageState& state = pages_.state();
  return !viewer_.viewer() && !state.account.connected && state.accountIdle() &&
         !updates_.preparing() && !quitDialogOpen_ && !approvals_.isOpen();
}

void Window::onCloseRequest() {
  if (options_.smokeTest) return quit(QuitReason::dialog);
  if (quitting_ || std::exchange(quitDialogOpen_, true)) return;
  const QuitAnswer answer = confirmQuit(window_, tray_.added());
  quitDialogOpen_ = false;
  if (quitting_) return;
  if (answer == QuitAnswer::quit) quit(QuitReason::dialog);
  if (answer == QuitAnswer::keepRunning) ShowWindow(window_, tray_.added() ? SW_HIDE : SW_MINIMIZE);
}

void Window::quit(QuitReason reason) {
  if (quitting_) return;
  trace_event(ConnectionEvent::appExitRequest, static_cast<int>(reason));
  stopServices();
  DestroyWindow(window_);
}

}  // namespace pelmar
