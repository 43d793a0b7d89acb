#include "setup/preparation_window.h"

#include <array>
#include <atomic>
#include <format>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/com.h"
#include "base/error.h"
#include "base/handles.h"
#include "base/paths.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "base/shell.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "setup/optional_components.h"
#include "setup/setup_logs.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kClassName = L"PelmarWindowsSetup";
constexpr const wchar_t* kSetupKey = L"Software\\PelmarWindows\\Setup";
constexpr DWORD kReviewedVersion = 2;
constexpr UINT_PTR kTimer = 1;
constexpr UINT kTimerMs = 250;
constexpr ULONGLONG kVerifyWindowMs = 15'000;
constexpr ULONGLONG kRecheckDelayMs = 500;
constexpr int kWidth = 960;
constexpr int kHeight = 680;
constexpr int kMinimumWidth = 840;
constexpr int kMinimumHeight = 700;
constexpr DWORD kAlreadyOpen = ERROR_BUSY;
constexpr DWORD kNotCompleted = ERROR_CANCELLED;
constexpr DWORD kUnreadable = ERROR_GEN_FAILURE;
constexpr int kIconResource = 101;

enum Command : WORD {
  installSelected = 172,
  recheckInstallation = 173,
  componentLicences = 175,
  installDetails = 176,
  installLater = 7301,
  copyInstallError = 7302,
  installGamepadManually = 7305,
};

struct ComponentsCheckResult {
  bool gamepad = false;
  bool display = false;
  ReadinessProbe probe;
};

// The check thread's findings. Needs the multithreaded apartment, which it joins itself.
ComponentsCheckResult prepare_optional_components(const PreparationEnvironment& environment) {
  ComponentsCheckResult result;
  const ComApartment apartment(COINIT_MULTITHREADED);
  ignore_failure([&] { result.gamepad = gamepad_bus_available(); });
  ignore_failure([&] {
    result.display =
        environment.displayComponentInstalled && environment.displayComponentInstalled();
  });
  try {
    result.probe = probe_readiness();
  } catch (...) {
    // Nothing obtained: all zero, no battery.
    result.probe = {};
  }
  return result;
}

LRESULT CALLBACK components_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The window's state. Lives on the stack of run_setup_window.
class ComponentsWindow {
 public:
  explicit ComponentsWindow(const PreparationEnvironment& environment)
      : environment_(environment), recentError_(read_recent_component_error()) {}
  ~ComponentsWindow() {
    if (checkThread_.joinable()) checkThread_.join();
  }

  bool closed = false;
  bool completed = false;
  DWORD creationError = ERROR_SUCCESS;

 private:
  friend LRESULT CALLBACK components_procedure(HWND, UINT, WPARAM, LPARAM);

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void create(HWND window);
  void command(WORD id);
  void render();
  void startCheck();
  void onTimer();
  void startNextInstall(bool interactive);
  void recordInstallResult(DWORD code, bool detected, const char* step);
  void finish();
  bool busy() const { return setup_.checking || setup_.installerRuns(); }
  void describe(const wchar_t* text);
  void setDpiIcons();

  const PreparationEnvironment& environment_;
  std::unique_ptr<PreparationPage> page_;
  OptionalSetupState setup_;
  Handle gamepadProcess_;
  DisplayComponentProcess displayProcess_;
  std::string recentError_;
  HWND window_ = nullptr;
  // Destroyed with this state, after the window.
  IconHandle bigIcon_;
  IconHandle smallIcon_;
  bool sequence_ = false;
  std::thread checkThread_;
  std::atomic<bool> checkBusy_ = false;
  std::mutex mutex_;
  std::optional<ComponentsCheckResult> checkResult_;
  DWORD verifyCode_ = 0;
  bool verifying_ = false;
  ULONGLONG recheckAt_ = 0;
  ULONGLONG verifyDeadline_ = 0;
  std::optional<std::wstring> description_;
};

void ComponentsWindow::describe(const wchar_t* text) {
  description_ = text;
  render();
}

void ComponentsWindow::render() {
  if (!page_) return;
  OptionalSetupView view = optional_setup_view(setup_);
  // A message stands until the next change of state says something of its own.
  if (description_) view.description = *std::exchange(description_, std::nullopt);
  page_->show(view, !recentError_.empty());
}

void ComponentsWindow::startCheck() {
  if (checkBusy_) return;
  if (checkThread_.joinable()) checkThread_.join();
  checkBusy_ = true;
  setup_.checking = true;
  render();
  try {
    checkThread_ = std::thread([this] {
      const ComponentsCheckResult result = prepare_optional_components(environment_);
      {
        const std::lock_guard lock(mutex_);
        checkResult_ = result;
      }
      checkBusy_ = false;
    });
  } catch (...) {
    checkBusy_ = false;
    throw;
  }
}

void ComponentsWindow::startNextInstall(bool interactive) {
  if (busy()) return;
  const int index = setup_.queued[kGamepadComponent]   ? kGamepadComponent
                    : setup_.queued[kDisplayComponent] ? kDisplayComponent
                                                       : -1;
  if (index < 0) return;
  setup_.queued[index] = false;
  setup_.running = index;
  setup_.states[index] = ComponentState::Installing;
  render();
  try {
    if (index == kGamepadComponent) {
      run_gamepad_component_setup(gamepadProcess_, window_, !interactive);
    } else {
      run_display_component_setup(displayProcess_, window_, false);
    }
    const Handle& held = index == kGamepadComponent ? gamepadProcess_ : displayProcess_.process;
    // Declining the elevation prompt starts nothing.
    if (!held) recordInstallResult(ERROR_CANCELLED, false, "launch");
  } catch (const std::exception&) {
    recordInstallResult(kUnreadable, false, "launch");
  }
  render();
}

void ComponentsWindow::recordInstallResult(DWORD code, bool detected, const char* step) {
  if (!setup_.installerRuns()) return;
  const int index = setup_.running;
  const ComponentState state = state_after_install(index, code, detected);
  setup_.states[index] = state;
  if (state != ComponentState::Installed) setup_.queued = {false, false};
  setup_.running = -1;
  using enum ComponentState;
  if (state == OtherDisplayDriver || state == Cancelled || state == Failed) {
    recentError_ = component_setup_record(static_cast<SetupComponent>(index), code,
                                          code == 0 ? "verify" : step);
    append_component_setup_log(recentError_);
  }
}

void ComponentsWindow::finish() {
  if (busy() || setup_.anyLeft()) return;
  save_reviewed_version();
  completed = true;
  DestroyWindow(window_);
}

void ComponentsWindow::onTimer() {
  const ULONGLONG now = GetTickCount64();
  Handle& held = setup_.running == kGamepadComponent ? gamepadProcess_ : displayProcess_.process;
  if (setup_.installerRuns() && !verifying_ && held && !component_operation_running(held)) {
    const DWORD code = take_exit_code(held);
    if (code != 0) {
      recordInstallResult(code, false, "installer");
      sequence_ = false;
      render();
    } else {
      verifying_ = true;
      verifyCode_ = code;
      verifyDeadline_ = now + kVerifyWindowMs;
      startCheck();
    }
  }
  std::optional<ComponentsCheckResult> result;
  if (!checkBusy_) {
    const std::lock_guard lock(mutex_);
    result = std::exchange(checkResult_, std::nullopt);
  }
  if (result) {
    if (verifying_) {
      const bool detected = setup_.running == kGamepadComponent ? result->gamepad : result->display;
      if (verifyCode_ != 0 || detected || now >= verifyDeadline_) {
        recordInstallResult(verifyCode_, detected, "installer");
        verifying_ = false;
        recheckAt_ = 0;
      } else {
        recheckAt_ = now + kRecheckDelayMs;
      }
    }
    setup_.checking = false;
    apply_check(setup_, {result->gamepad, result->display});
    if (page_) page_->showEnvironment(environment_summary(result->probe));
    render();
    startNextInstall(false);
    if (sequence_ && !busy() && !setup_.anyLeft()) finish();
    if (!setup_.installerRuns()) sequence_ = false;
  }
  if (recheckAt_ != 0 && now >= recheckAt_ && !checkBusy_) {
    recheckAt_ = 0;
    startCheck();
  }
}

void ComponentsWindow::command(WORD id) {
  using enum ComponentState;
  switch (id) {
    case componentLicences: {
      const Path program = executable_path();
      if (!program.empty())
        (void)shell_open(window_, (program.parent_path() / L"components").wstring());
      return;
    }
    case installDetails:
      if (page_) {
        page_->toggleDetails();
        page_->relayout();
      }
      return;
    case copyInstallError:
      if (recentError_.empty()) return;
      describe(copy_text_to_clipboard(window_, utf8_to_wide(recentError_))
                   ? localize(L"최근 설치 오류를 복사했어요.")
                   : localize(L"클립보드를 열 수 없어요. 다시 시도해 주세요."));
      return;
    case recheckInstallation:
      if (!setup_.installerRuns()) startCheck();
      return;
    default:
      break;
  }
  if (busy()) return;
  switch (id) {
    case installSelected: {
      if (setup_.anyIn({RestartNeeded})) return finish();
      bool queued = false;
      for (int index = 0; index < 2; ++index) {
        const ComponentState state = setup_.states[index];
        setup_.queued[index] = setup_.selected[index] && state != Installed && state != Skipped;
        queued = queued || setup_.queued[index];
      }
      if (!queued) return finish();
      sequence_ = true;
      return startNextInstall(false);
    }
    case installLater:
      if (!setup_.anyLeft()) return;
      for (ComponentState& state : setup_.states) {
        if (state != Installed) state = Skipped;
      }
      setup_.queued = {false, false};
      render();
      return finish();
    case installGamepadManually: {
      const ComponentState gamepad = setup_.states[kGamepadComponent];
      if (setup_.anyIn({RestartNeeded}) || gamepad == Skipped || gamepad == Installed) return;
      setup_.queued = {true, false};
      sequence_ = false;
      return startNextInstall(true);
    }
    default:
      return;
  }
}

void ComponentsWindow::setDpiIcons() {
  set_window_dpi_icons(window_, kIconResource, bigIcon_, smallIcon_);
}

void ComponentsWindow::create(HWND window) {
  window_ = window;
  setDpiIcons();
  page_ = environment_.makePage(window);
  render();
  page_->relayout();
  require(SetTimer(window, kTimer, kTimerMs, nullptr) != 0, "Preparation timer Failed");
  startCheck();
}

LRESULT ComponentsWindow::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      KillTimer(window, kTimer);
      closed = true;
      return 0;
    case WM_CLOSE:
      if (!setup_.installerRuns() && !checkBusy_) DestroyWindow(window);
      return 0;
    case WM_SIZE:
    case WM_SYSCOLORCHANGE:
    case WM_WININICHANGE:
      if (page_) page_->relayout();
      break;
    case WM_GETMINMAXINFO: {
      const UINT dpi = GetDpiForWindow(window);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = {MulDiv(kMinimumWidth, dpi, 96), MulDiv(kMinimumHeight, dpi, 96)};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // First, so that the new size is laid out with the new fonts.
      if (page_) page_->changeDpi();
      setDpiIcons();
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      if (page_) page_->relayout();
      return 0;
    }
    case WM_TIMER:
      if (wparam == kTimer) onTimer();
      return 0;
    case WM_COMMAND:
      command(LOWORD(wparam));
      return 0;
    default:
      break;
  }
  if (page_) {
    if (const std::optional<LRESULT> handled = page_->handleMessage(message, wparam, lparam)) {
      return *handled;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK components_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* self = reinterpret_cast<ComponentsWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_CREATE) {
    try {
      self->create(window);
      return 0;
    } catch (...) {
      self->creationError = ERROR_FUNCTION_FAILED;
      return -1;
    }
  }
  try {
    return self->handle(window, message, wparam, lparam);
  } catch (...) {
    // Nothing escapes into Windows; the user may try again or close.
    self->setup_.checking = false;
    if (self->setup_.installerRuns()) self->recordInstallResult(kUnreadable, false, "setup");
    self->describe(localize(
        L"준비 상태를 저장하거나 확인하지 못했어요. 다시 시도해 주세요.\n지금 닫으면 다음 실행에서 이어서 준비해요."));
    return 0;
  }
}

}  // namespace

int show_setup_failure(HWND owner, DWORD code) {
  if (code == ERROR_SUCCESS) code = ERROR_GEN_FAILURE;
  append_component_setup_log(std::format("Pelmar setup stage=window_start win32={}", code));
  std::array<wchar_t, 512> reason{};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 reason.data(), static_cast<DWORD>(reason.size()), nullptr);
  MessageBoxW(owner, std::format(L"{} ({})", reason.data(), code).c_str(),
              localize(L"Pelmar — PC 사용 준비"), MB_ICONERROR | ui_message_box_style());
  return static_cast<int>(code);
}

bool read_reviewed_version() {
  return Registry(HKEY_CURRENT_USER, kSetupKey).readDword(L"ReviewedVersion").valueOr(0) >= 1;
}

void save_reviewed_version() {
  if (!read_reviewed_version()) save_setup_progress(true);
  require(Registry(HKEY_CURRENT_USER, kSetupKey).writeDword(L"ReviewedVersion", kReviewedVersion) ==
              ERROR_SUCCESS,
          "PC preparation progress could not be saved.");
}

bool mark_setup_reviewed_when_ready(const PreparationEnvironment& environment) {
  if (!gamepad_bus_available()) return false;
  if (!environment.displayComponentInstalled || !environment.displayComponentInstalled()) {
    return false;
  }
  return ignore_failure([] { save_reviewed_version(); });
}

int run_setup_window(HWND parent, const PreparationEnvironment& environment) {
  SetLastError(ERROR_SUCCESS);
  const Handle mutex(CreateMutexW(nullptr, FALSE, L"Local\\PelmarWindowsSetup"));
  if (!mutex) return show_setup_failure(parent, GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    const HWND open = FindWindowW(kClassName, nullptr);
    if (!open) return show_setup_failure(parent, kAlreadyOpen);
    ShowWindow(open, SW_RESTORE);
    SetForegroundWindow(open);
    return static_cast<int>(kAlreadyOpen);
  }
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{.cbSize = sizeof windowClass};
  windowClass.lpfnWndProc = components_procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kClassName;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return show_setup_failure(parent, GetLastError());
  }

  ComponentsWindow state(environment);
  const UINT dpi = GetDpiForSystem();
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  RECT frame{0, 0, MulDiv(kWidth, dpi, 96), MulDiv(kHeight, dpi, 96)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  const HWND window = CreateWindowExW(0, kClassName, localize(L"Pelmar — PC 사용 준비"), style,
                                      CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                      frame.bottom - frame.top, parent, nullptr, instance, &state);
  if (!window) {
    const DWORD error = state.creationError ? state.creationError : GetLastError();
    return show_setup_failure(parent, error);
  }
  if (parent) EnableWindow(parent, FALSE);
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);

  MSG message{};
  bool quit = false;
  while (!state.closed) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      quit = got == 0;
      break;
    }
    if (IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (parent) {
    EnableWindow(parent, TRUE);
    SetForegroundWindow(parent);
  }
  if (quit) PostQuitMessage(static_cast<int>(message.wParam));
  if (IsWindow(window)) DestroyWindow(window);
  return state.completed ? 0 : static_cast<int>(kNotCompleted);
}

}  // namespace pelmar
