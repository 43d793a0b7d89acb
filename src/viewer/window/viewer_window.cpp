#include "viewer/window/viewer_window.h"

#include <commctrl.h>

#include <cmath>
#include <format>
#include <tuple>

#include "base/error.h"
#include "base/preferences.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "viewer/window/viewer_window_shared.h"

namespace pelmar {
namespace {

using namespace viewer_window;

constexpr const wchar_t* kClassName = L"PelmarRemoteWorkspace";
constexpr int kIconResource = 101;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 16;
constexpr SIZE kInitialSize{1100, 760};
constexpr SIZE kSmallestSize{480, 360};
constexpr double kZoomStep = 1.25;
constexpr double kMaxZoom = 8;

ViewerWindowCallbacks checked(ViewerWindowCallbacks callbacks) {
  require(callbacks.snapshot && callbacks.send, "Missing viewer workspace owner");
  return callbacks;
}

}  // namespace

ViewerWindow::ViewerWindow(std::string sessionId, Platform platform,
                           ViewerWindowCallbacks callbacks)
    : sessionId_(std::move(sessionId)),
      callbacks_(checked(std::move(callbacks))),
      input_(platform, kOwnerTag, sessionId_, callbacks_.send),
      settings_(read_viewer_input_profile(callbacks_.inputProfileKey, platform == Platform::mac)),
      translator_(
          platform == Platform::mac,
          [this](const ShortcutTranslator::KeyEvent& event) { return sendKeyToHost(event); }),
      hostCursor_(sessionId_),
      platform_(platform) {
  try {
    create();
  } catch (...) {
    // No destructor will run, and the windows and the hook's thread point at this object.
    destroy();
    throw;
  }
}

ViewerWindow::~ViewerWindow() {
  destroy();
  cursorIcon_.release();
  if (bigIcon_) DestroyIcon(bigIcon_);
  if (smallIcon_) DestroyIcon(smallIcon_);
}

bool ViewerWindow::owns(HWND window) const {
  if (!window) return false;
  for (const HWND top : {window_, panel_, fullscreenBar_}) {
    if (top && (window == top || IsChild(top, window))) return true;
  }
  return inputSettings_ && inputSettings_->owns(window);
}

void ViewerWindow::create() {
  const INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  const HINSTANCE program = GetModuleHandleW(nullptr);
  const WNDCLASSW windowClass{.style = CS_DBLCLKS,
                              .lpfnWndProc = windowProc,
                              .hInstance = program,
                              .hIcon = LoadIconW(program, MAKEINTRESOURCEW(kIconResource)),
                              .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                              .hbrBackground = GetSysColorBrush(COLOR_WINDOW),
                              .lpszClassName = kClassName};
  require(RegisterClassW(&windowClass) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS,
          "Viewer workspace class");
  window_ = CreateWindowExW(ui_reading_order_style(), kClassName, localize(L"펠마르 · 원격 화면"),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                            kInitialSize.cx, kInitialSize.cy, nullptr, nullptr, program, this);
  require(window_ != nullptr, "Viewer workspace window");
  dpi_ = GetDpiForWindow(window_);
  updateIcons();

  const std::pair<int, const wchar_t*> toolbar[] = {
      {appSwitcher, L"앱 전환"},
      {zoomOut, L"축소"},
      {zoomIn, L"확대"},
      {zoomToFit, L"화면 맞춤"},
      {settings, L"설정"},
      {sound, L"소리 켬"},
      {disconnect, L"연결 종료"},
      {fullscreenButton, L"전체화면"},
      {fetchClipboard, L"클립보드 가져오기"},
      {sendClipboard, L"클립보드 보내기"},
      {koreanEnglish, L"한/영"},
      {backToThisPc, L"내 PC로"},
  };
  for (const auto& [id, text] : toolbar) createControl(window_, L"BUTTON", localize(text), id, 0);
  monitorList_ = createControl(window_, WC_COMBOBOXW, localize(L"모니터"), monitors,
                               CBS_DROPDOWNLIST | WS_VSCROLL);
  status_ = createControl(window_, L"STATIC", preparing_text(), status, SS_CENTER);
  createControl(window_, L"STATIC", L"", clipboardNotice, 0);
  toggle_ = createControl(window_, L"BUTTON", L"", toolbarToggle, BS_OWNERDRAW);
  buttons_ = {GetDlgItem(window_, koreanEnglish),    GetDlgItem(window_, backToThisPc),
              GetDlgItem(window_, appSwitcher),      GetDlgItem(window_, settings),
              GetDlgItem(window_, fullscreenButton), GetDlgItem(window_, disconnect)};

  tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                             WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, program, nullptr);
  const std::pair<int, const wchar_t*> tips[] = {{appSwitcher, L"원격 앱 전환"},
                                                 {settings, L"화면·화질 설정"},
                                                 {fullscreenButton, L"전체화면"},
                                                 {disconnect, L"연결 종료"}};
  for (const auto& [id, text] : tips) {
    TTTOOLINFOW tool{
        .cbSize = sizeof(tool),
        .uFlags = TTF_IDISHWND | TTF_SUBCLASS | (ui_reads_right_to_left() ? TTF_RTLREADING : 0u),
        .hwnd = window_,
        .uId = reinterpret_cast<UINT_PTR>(GetDlgItem(window_, id)),
        .lpszText = const_cast<wchar_t*>(localize(text))};
    if (tooltip_) SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  updateToolbarToggle(toggle_, collapsed_, /*first=*/true);
  if (isMac()) {
    password_ = createControl(window_, L"EDIT", L"", passwordEdit,
                              ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER);
    SendMessageW(password_, EM_LIMITTEXT, kMaxPasswordCharacters, 0);
    SendMessageW(password_, EM_SETCUEBANNER, TRUE,
                 reinterpret_cast<LPARAM>(localize(L"Mac 로그인 암호")));
    unlock_ = createControl(window_, L"BUTTON", localize(L"Mac 잠금 해제"), unlockButton, 0);
    ShowWindow(password_, SW_HIDE);
    ShowWindow(unlock_, SW_HIDE);
  }

  surface_ = CreateWindowExW(
      0, kClassName, localize(L"원격 컴퓨터 화면"), WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 1, 1,
      window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(surfaceId)), program, this);
  require(surface_ != nullptr, "Viewer video surface");

  startKeyboardHook();
  apply_ui_font(window_, dpi_, font_);
  layout();
  SetTimer(window_, kRefreshTimer, kRefreshMs, nullptr);
  ShowWindow(window_, SW_SHOWNORMAL);
  // A process's first call obeys the way in which it was started, which may be hidden.
  if (!IsWindowVisible(window_)) ShowWindow(window_, SW_SHOWNORMAL);
}

void ViewerWindow::updateIcons() {
  const HINSTANCE program = GetModuleHandleW(nullptr);
  const auto icon = [&](int metric) {
    const int side = GetSystemMetricsForDpi(metric, dpi_);
    return static_cast<HICON>(
        LoadImageW(program, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, side, side, 0));
  };
  for (auto [slot, metric, held] : {std::tuple{ICON_BIG, SM_CXICON, &bigIcon_},
                                    std::tuple{ICON_SMALL, SM_CXSMICON, &smallIcon_}}) {
    if (const HICON loaded = icon(metric)) {
      SendMessageW(window_, WM_SETICON, slot, reinterpret_cast<LPARAM>(loaded));
      if (*held) DestroyIcon(*held);
      *held = loaded;
    }
  }
}

HWND ViewerWindow::createControl(HWND parent, const wchar_t* className, const wchar_t* text, int id,
                                 DWORD style) {
  const bool isStatic = std::wstring_view(className) == L"STATIC";
  // What is typed keeps its own order: the Mac password reads from left to right.
  const DWORD order = std::wstring_view(className) == L"EDIT" ? 0 : ui_reading_order_style();
  const HWND control = CreateWindowExW(
      order, className, text, WS_CHILD | WS_VISIBLE | style | (isStatic ? 0 : WS_TABSTOP), 0, 0, 1,
      1, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
      nullptr);
  require(control != nullptr, "Viewer control unavailable");
  const bool inPanel = parent == panel_ && panel_;
  const HFONT font = inPanel && panelFont_ ? panelFont_.get() : font_.get();
  if (font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (inPanel && !isStatic) {
    // A control reached with Tab scrolls into view.
    add_behaviour(
        control,
        [this](HWND self, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
          if (message == WM_SETFOCUS && panel_) {
            const RECT area = client_rect(panel_);
            const RECT place = rect_within(self, panel_);
            const int margin = scale_for_dpi(12, panelDpi_);
            if (place.top < margin) {
              scrollPanel(panelScroll_ - (margin - place.top));
            } else if (place.bottom > area.bottom - margin) {
              scrollPanel(panelScroll_ + place.bottom - (area.bottom - margin));
            }
          }
          return std::nullopt;
        },
        "Viewer settings focus unavailable");
  }
  return control;
}

void ViewerWindow::destroy() {
  if (std::exchange(destroyed_, true)) return;
  closing_ = true;
  endToolbarDrag();
  stopKeyboardHook();
  endRelativeCapture();
  inputSettings_.reset();
  ignore_failure([&] { input_.reset(); });
  if (window_) KillTimer(window_, kRefreshTimer);
  for (HWND* window : {&panel_, &fullscreenBar_, &window_}) {
    if (*window) DestroyWindow(*window);
  }
}

LRESULT CALLBACK ViewerWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const void* owner = reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  }
  auto* self = reinterpret_cast<ViewerWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  try {
    return self->handleMessage(window, message, wParam, lParam);
  } catch (...) {
    self->failInput();
    return 0;
  }
}

void ViewerWindow::failInput() {
  if (status_) SetWindowTextW(status_, localize(L"화면 조작을 처리하지 못했어요."));
  if (input_.isEngaged()) ignore_failure([&] { input_.setEngaged(false); });
}

LRESULT ViewerWindow::handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::optional<LRESULT> result;
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    for (HWND* stored : {&window_, &surface_, &panel_, &fullscreenBar_}) {
      if (*stored == window) *stored = nullptr;
    }
  } else if (message == WM_NCCREATE) {
    result = DefWindowProcW(window, message, wParam, lParam);
  } else if (window == surface_) {
    result = handleSurfaceMessage(message, wParam, lParam);
  } else if (window == window_) {
    result = handleWindowMessage(message, wParam, lParam);
  } else if (window == panel_) {
    result = handlePanelMessage(message, wParam, lParam);
  } else if (window == fullscreenBar_) {
    if (message == WM_COMMAND) {
      command(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      result = 0;
    } else if (message == WM_DRAWITEM && wParam == toolbarToggle) {
      drawToolbarToggle(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      result = TRUE;
    }
  }
  return result ? *result : DefWindowProcW(window, message, wParam, lParam);
}

std::optional<LRESULT> ViewerWindow::handleWindowMessage(UINT message, WPARAM wParam,
                                                         LPARAM lParam) {
  switch (message) {
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {scaled(kSmallestSize.cx),
                                                               scaled(kSmallestSize.cy)};
      return 0;
    case WM_SHOWWINDOW:
      hidden_ = wParam == FALSE;
      followVisibility(/*showMessage=*/true);
      return std::nullopt;
    case WM_SIZE:
      followVisibility(/*showMessage=*/false);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) requestRedraw(true);
      return std::nullopt;
    case WM_MOVE:
      if (fullscreen_) layout();
      return std::nullopt;
    case WM_DPICHANGED: {
      endToolbarDrag();
      dpi_ = HIWORD(wParam);
      move_to_suggested_place(window_, lParam);
      updateIcons();
      apply_ui_font(window_, dpi_, font_);
      if (fullscreenBar_ && font_) set_font_on_children(fullscreenBar_, font_.get());
      layout();
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      return plain_static_colours(wParam);
    case WM_SETFOCUS:
      if (toolbarKeyboardMode_) {
        focusToolbar();
      } else {
        SetFocus(surface_);
      }
      return 0;
    case WM_TIMER:
      if (wParam == kRefreshTimer) refresh();
      return 0;
    case WM_CLOSE:
      requestClose();
      return 0;
    case WM_COMMAND:
      command(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_DRAWITEM:
      if (wParam != toolbarToggle) return std::nullopt;
      drawToolbarToggle(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    default:
      return std::nullopt;
  }
}

std::optional<LRESULT> ViewerWindow::handleSurfaceMessage(UINT message, WPARAM wParam,
                                                          LPARAM lParam) {
  constexpr UINT kTabletGestureQuery = 0x02CC;
  switch (message) {
    case WM_PAINT:
      ValidateRect(surface_, nullptr);
      requestRedraw(false);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETCURSOR:
      if (LOWORD(lParam) != HTCLIENT) return std::nullopt;
      {
        POINT point;
        GetCursorPos(&point);
        ScreenToClient(surface_, &point);
        SetCursor(cursorAt(point));
      }
      return TRUE;
    case kTabletGestureQuery:
      return 1;
    case WM_SETFOCUS:
      toolbarKeyboardMode_ = false;
      input_.setEngaged(true);
      publishHookState();
      return 0;
    case WM_KILLFOCUS:
      if (input_.isEngaged()) input_.setEngaged(false);
      resetKeyState();
      consumedChords_.clear();
      endRelativeCapture();
      hangulHeld_.exchange(0);
      releaseSurfaceCapture();
      return 0;
    default:
      break;
  }
  if ((message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) && password_ &&
      IsWindowVisible(password_)) {
    SetFocus(password_);
    return 0;
  }
  if (auto handled = pointerMessage(message, wParam, lParam)) return handled;
  return keyboardMessage(message, wParam, lParam);
}

void ViewerWindow::followVisibility(bool showMessage) {
  endToolbarDrag();
  endRelativeCapture();
  const bool outOfSight = isOutOfSight();
  if (outOfSight) {
    if (input_.isEngaged()) input_.setEngaged(false);
    input_.clearMapping();
    input_.setViewport({});
    mappingKnown_ = false;
    if (surface_ && callbacks_.viewport) callbacks_.viewport({0, 0}, zoom_);
    if (fullscreenBar_) ShowWindow(fullscreenBar_, SW_HIDE);
  } else {
    layout();
    if (showMessage || wasOutOfSight_) requestRedraw(true);
  }
  wasOutOfSight_ = outOfSight;
}

void ViewerWindow::command(int id, int notification, HWND from) {
  switch (id) {
    case IDCANCEL:
    case 221:
      if (panel_) ShowWindow(panel_, SW_HIDE);
      SetFocus(surface_);
      return;
    case appSwitcher:
      SetFocus(surface_);
      refresh();
      sendAppSwitcher();
      return;
    case zoomOut:
      return setZoom(zoom_.scale / kZoomStep);
    case zoomIn:
      return setZoom(zoom_.scale * kZoomStep);
    case zoomToFit:
      return setZoom(1);
    case settings:
      return openSettingsPanel();
    case sound:
      if (!soundAvailable_ || closing_) return;
      muted_ = !muted_;
      if (callbacks_.playSound) callbacks_.playSound(!muted_);
      setButtons(sound, localize(muted_ ? L"소리 끔" : L"소리 켬"), std::nullopt);
      return;
    case disconnect:
      return requestClose();
    case fullscreenButton:
      return toggleFullscreen();
    case fetchClipboard:
    case sendClipboard:
      input_.releaseAll();
      if (callbacks_.transferClipboard) callbacks_.transferClipboard(id == fetchClipboard);
      return;
    case koreanEnglish:
      if (settings_.ime == 1) return openInputSettings();
      SetFocus(surface_);
      refresh();
      toggleRemoteInputSource();
      return;
    case backToThisPc:
      if (fullscreen_) toggleFullscreen();
      returnInputToLocal();
      ShowWindow(window_, SW_MINIMIZE);
      return;
    case unlockButton:
      if (notification == BN_CLICKED) submitMacUnlock();
      return;
    case 280:
    case 281:
    case 282:
    case 284:
    case 285:
    case 286:
      if (notification == BN_CLICKED) fileClipboardCommand(id);
      return;
    case toolbarToggle:
      if (from && GetParent(from) == fullscreenBar_) {
        RECT place;
        GetWindowRect(fullscreenBar_, &place);
        fullscreenCollapsed_ = !fullscreenCollapsed_;
        updateToolbarToggle(fullscreenToggle_, fullscreenCollapsed_, false);
        placeFullscreenToolbar(POINT{place.left, place.top}, false);
      } else {
        collapsed_ = !collapsed_;
        updateToolbarToggle(toggle_, collapsed_, false);
        layout();
      }
      if (!toolbarKeyboardMode_) SetFocus(surface_);
      return;
    case 206:
      if (notification == BN_CLICKED) openInputSettings();
      return;
    case monitors:
      if (notification == CBN_SELCHANGE) scheduleVideoChoice();
      return;
    case 220:
      return applyVideoChoice();
    case 260:
    case 261:
    case 262:
      if (notification == BN_CLICKED) applyFitChoice(id - 260, false);
      return;
    case 263:
      if (notification == CBN_SELCHANGE && IsWindowEnabled(from)) {
        applyFitChoice(static_cast<int>(appliedFit_.mode), false);
      }
      return;
    case 271:
      if (notification == BN_CLICKED) showGameHelp();
      return;
    default:
      return;
  }
}

void ViewerWindow::setZoom(double zoom) {
  zoom_.scale = std::clamp(zoom, 1.0, kMaxZoom);
  if (zoom_.scale == 1) zoom_.offsetX = zoom_.offsetY = 0.5;
  updateViewport();
}

void ViewerWindow::updateViewport() {
  if (!surface_ || !callbacks_.viewport) return;
  const RECT area = isOutOfSight() ? RECT{} : client_rect(surface_);
  callbacks_.viewport({static_cast<std::uint32_t>(std::max<LONG>(area.right, 0)),
                       static_cast<std::uint32_t>(std::max<LONG>(area.bottom, 0))},
                      zoom_);
  input_.setViewport({});
  mappingKnown_ = false;
}

void ViewerWindow::requestRedraw(bool staleCheck) {
  if (!closing_ && !destroyed_ && surface_ && !isOutOfSight() && callbacks_.redraw) {
    callbacks_.redraw(staleCheck);
  }
}

void ViewerWindow::requestClose() {
  if (std::exchange(closing_, true)) return;
  ignore_failure([&] { input_.reset(); });
  if (status_) SetWindowTextW(status_, ending_text());
  if (panel_) ShowWindow(panel_, SW_HIDE);
  if (callbacks_.endSession) callbacks_.endSession();
}

void ViewerWindow::showNotice(std::wstring text, Milliseconds lifetime) {
  noticeText_ = std::move(text);
  noticeUntil_ = monotonic_now() + lifetime;
  if (status_) set_window_text_if_changed(status_, noticeText_);
}

void ViewerWindow::openInputSettings() {
  endRelativeCapture();
  input_.releaseAll();
  resetKeyState();
  if (!inputSettings_) {
    inputSettings_ = std::make_unique<InputSettingsWindow>(
        isMac(), settings_,
        [this](const DesktopInputSettings& candidate) { return saveInputSettings(candidate); });
  }
  inputSettings_->show(window_);
  inputSettings_->setInputState(inputSource_, input_.extendedInput());
}

bool ViewerWindow::saveInputSettings(const DesktopInputSettings& candidate) {
  if (!save_viewer_input_profile(callbacks_.inputProfileKey, isMac(), candidate)) return false;
  input_.releaseAll();
  resetKeyState();
  endRelativeCapture();
  settings_ = candidate;
  composing_ = false;
  publishHookState();
  return true;
}

}  // namespace pelmar
