// The viewer window's pointer, keyboard and keyboard hook.
#include <windows.h>

#include <imm.h>
#include <windowsx.h>

#include <future>

#include "base/error.h"
#include "base/registry.h"
#include "base/scope_exit.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "viewer/input/key_mapping.h"
#include "viewer/window/viewer_window.h"

namespace pelmar {
namespace {

constexpr UINT kToggleInputSourceMessage = WM_APP + 175;
constexpr UINT kHookedKeyMessage = WM_APP + 177;
constexpr Milliseconds kButtonNoticeTime{5000};
constexpr Milliseconds kReturnNoticeTime{6000};
constexpr Milliseconds kHangulNoticeTime{3000};
constexpr Milliseconds kHookNoticeTime{10000};
constexpr LONG kMaxRawDelta = 16000;
constexpr std::uint16_t kVirtualKeyHangul = 21;
constexpr std::uint32_t kHangulScan = 0x72;
constexpr std::uint32_t kHangulScanAlternative = 0xF2;

// The one window whose keyboard hook runs.
std::atomic<ViewerWindow*> hook_window = nullptr;

// As of the message being handled.
bool down(int key) { return (GetKeyState(key) & 0x8000) != 0; }
// As of now, which for the hook is the key that it is looking at.
bool down_now(int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; }

std::uint32_t modifiers_of(bool (*held)(int)) {
  return (held(VK_CONTROL) ? kChordCtrl : 0) | (held(VK_MENU) ? kChordAlt : 0) |
         (held(VK_SHIFT) ? kChordShift : 0) | (held(VK_LWIN) || held(VK_RWIN) ? kChordWin : 0);
}

// A key that the hook took carries the modifiers that it saw in bits 25 to 28, which keyboard
// messages leave unused: the modifiers' own messages may not have been handled yet.
constexpr int kHookModifierShift = 25;

std::uint32_t key_identity(std::uint32_t key, LPARAM lParam) {
  const auto scan = static_cast<std::uint32_t>((lParam >> 16) & 0x1FF);
  return (scan & 0xFF) != 0 ? scan : 0x10000 + key;
}

bool is_character_key(std::uint32_t key) {
  return key == VK_SPACE || (key >= 48 && key <= 90) || (key >= 96 && key <= 111) ||
         (key >= 186 && key <= 226) || key == VK_PROCESSKEY || key == VK_HANGUL ||
         // Text injected as characters, which no host has a key for.
         key == VK_PACKET;
}

std::uint32_t mac_modifiers(std::uint32_t kinds) {
  return (kinds & kChordWin ? 1u : 0u) | (kinds & kChordAlt ? 2u : 0u) |
         (kinds & kChordCtrl ? 4u : 0u) | (kinds & kChordShift ? 8u : 0u);
}

int keyboard_type_of(const std::wstring& driver) {
  const std::pair<const wchar_t*, int> drivers[] = {{L"kbd101a.dll", 1},
                                                    {L"kbd101b.dll", 2},
                                                    {L"kbd101c.dll", 3},
                                                    {L"kbd103.dll", 4},
                                                    {L"kbd101.dll", 4}};
  for (const auto& [name, type] : drivers) {
    if (equal_ignoring_case(driver, name)) return type;
  }
  return 0;
}

}  // namespace

// The pointer.

HCURSOR ViewerWindow::cursorAt(POINT point) {
  if (relativeCapture_) return nullptr;
  if (map_placement(cursorMapping_, point.x, point.y, cursorMapping_.generation)) {
    if (embeddedCursor_) return nullptr;
    if (const HCURSOR cursor = cursorIcon_.cursor()) return cursor;
  }
  return LoadCursorW(nullptr, IDC_ARROW);
}

bool ViewerWindow::sendPointer(std::string_view kind, POINT point, int clickCount,
                               unsigned button) {
  return input_.sendMouse(kind, point.x, point.y, input_.mapping().generation, clickCount, button,
                          relativeCapture_);
}

void ViewerWindow::releaseSurfaceCapture() {
  if (surface_ && GetCapture() == surface_) ReleaseCapture();
}

std::optional<LRESULT> ViewerWindow::pointerMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  const POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  const bool legacyMac = isMac() && !input_.extendedInput();
  switch (message) {
    case WM_MOUSEMOVE:
      if (releaseCaptureAtToolbar()) return 0;
      if (pendingDoubleClick_ &&
          (std::abs(point.x - pendingDoubleClick_->x) > GetSystemMetrics(SM_CXDRAG) / 2 ||
           std::abs(point.y - pendingDoubleClick_->y) > GetSystemMetrics(SM_CYDRAG) / 2)) {
        const POINT pressed = *std::exchange(pendingDoubleClick_, std::nullopt);
        sendPointer("mouseDown", pressed, 0, 0);
      }
      if (!relativeCapture_) sendPointer("mouseMove", point, 0, 0);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONDBLCLK: {
      toolbarKeyboardMode_ = false;
      SetFocus(surface_);
      refresh();
      if (map_placement(cursorMapping_, point.x, point.y, cursorMapping_.generation) &&
          !relativeCapture_ && settings_.relativeMouse && input_.extendedInput() &&
          input_.captureAllowed()) {
        startRelativeCapture();
      }
      if (input_.captureAllowed() && GetCapture() != surface_) SetCapture(surface_);
      const bool x = message == WM_XBUTTONDOWN || message == WM_XBUTTONDBLCLK;
      const unsigned button = x ? (HIWORD(wParam) == XBUTTON1 ? 3 : 4) : 0;
      if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) {
        clickCount_ =
            clicks_.press(static_cast<std::uint32_t>(GetMessageTime()), point, GetDoubleClickTime(),
                          {GetSystemMetrics(SM_CXDOUBLECLK), GetSystemMetrics(SM_CYDOUBLECLK)});
        if (legacyMac && message == WM_LBUTTONDBLCLK) {
          pendingDoubleClick_ = point;
          return 0;
        }
        sendPointer("mouseDown", point, clickCount_, 0);
      } else if (message == WM_RBUTTONDOWN || message == WM_RBUTTONDBLCLK) {
        if (input_.extendedInput()) sendPointer("rightMouseDown", point, 0, 0);
      } else if (message == WM_MBUTTONDOWN || message == WM_MBUTTONDBLCLK) {
        sendPointer("middleMouseDown", point, 0, 0);
        if (!input_.middleSupported()) {
          showNotice(localize(L"이 마우스 버튼을 사용하려면 원격 앱을 업데이트해 주세요."),
                     kButtonNoticeTime);
        }
      } else {
        sendPointer("auxiliaryMouseDown", point, 0, button);
        if (!input_.extendedInput()) {
          showNotice(localize(L"이 마우스 버튼을 사용하려면 원격 앱을 업데이트해 주세요."),
                     kButtonNoticeTime);
        }
      }
      return x ? TRUE : 0;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP: {
      if (message == WM_LBUTTONUP && pendingDoubleClick_) {
        pendingDoubleClick_.reset();
        sendPointer("leftClick", point, 2, 0);
        if (!input_.anyButtonDown()) releaseSurfaceCapture();
        return 0;
      }
      if (message == WM_LBUTTONUP) {
        sendPointer("mouseUp", point, clickCount_, 0);
      } else if (message == WM_RBUTTONUP) {
        sendPointer(input_.extendedInput() ? "rightMouseUp" : "rightClick", point, 0, 0);
      } else if (message == WM_MBUTTONUP) {
        sendPointer("middleMouseUp", point, 0, 0);
      } else {
        sendPointer("auxiliaryMouseUp", point, 0, HIWORD(wParam) == XBUTTON1 ? 3 : 4);
      }
      if (!input_.anyButtonDown() && !relativeCapture_) releaseSurfaceCapture();
      return message == WM_XBUTTONUP ? TRUE : 0;
    }
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
      const double delta = GET_WHEEL_DELTA_WPARAM(wParam) / 3.0;
      std::optional<std::pair<double, double>> at;
      if (isMac() && !relativeCapture_) {
        POINT screen = point;
        ScreenToClient(surface_, &screen);
        at = std::pair<double, double>(screen.x, screen.y);
      }
      if (message == WM_MOUSEWHEEL) {
        input_.sendScroll(0, delta, at, input_.mapping().generation);
      } else {
        input_.sendScroll(delta, 0, at, input_.mapping().generation);
      }
      return 0;
    }
    case WM_INPUT:
      if (!releaseCaptureAtToolbar() && relativeCapture_) rawInput(lParam);
      return std::nullopt;
    case WM_CAPTURECHANGED:
      if (reinterpret_cast<HWND>(lParam) != surface_) {
        const bool held = input_.anythingHeld();
        endRelativeCapture();
        pendingDoubleClick_.reset();
        if (held) {
          input_.releaseAll();
          resetKeyState();
        }
      }
      return 0;
    default:
      return std::nullopt;
  }
}

bool ViewerWindow::startRelativeCapture() {
  const RAWINPUTDEVICE mouse{.usUsagePage = 1, .usUsage = 2, .dwFlags = 0, .hwndTarget = surface_};
  if (!RegisterRawInputDevices(&mouse, 1, sizeof(mouse))) return false;
  RECT area = client_rect(window_);
  MapWindowPoints(window_, nullptr, reinterpret_cast<POINT*>(&area), 2);
  if (!ClipCursor(&area)) {
    const RAWINPUTDEVICE removed{.usUsagePage = 1, .usUsage = 2, .dwFlags = RIDEV_REMOVE};
    RegisterRawInputDevices(&removed, 1, sizeof(removed));
    return false;
  }
  relativeCapture_ = true;
  return true;
}

void ViewerWindow::endRelativeCapture() {
  if (!relativeCapture_) return;
  const RAWINPUTDEVICE removed{.usUsagePage = 1, .usUsage = 2, .dwFlags = RIDEV_REMOVE};
  RegisterRawInputDevices(&removed, 1, sizeof(removed));
  ClipCursor(nullptr);
  relativeCapture_ = false;
  releaseSurfaceCapture();
}

bool ViewerWindow::releaseCaptureAtToolbar() {
  if (!relativeCapture_ || input_.anyButtonDown()) return false;
  POINT cursor;
  if (!GetCursorPos(&cursor)) return false;
  bool atToolbar = false;
  RECT place;
  if (fullscreen_ && fullscreenBar_) {
    GetWindowRect(fullscreenBar_, &place);
    atToolbar = PtInRect(&place, cursor) != FALSE;
  } else {
    RECT surfacePlace;
    GetWindowRect(window_, &place);
    GetWindowRect(surface_, &surfacePlace);
    atToolbar = PtInRect(&place, cursor) && cursor.y < surfacePlace.top;
  }
  if (!atToolbar) return false;
  returnInputToLocal();
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  return true;
}

void ViewerWindow::rawInput(LPARAM lParam) {
  RAWINPUT raw{};
  UINT size = sizeof(raw);
  if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, &raw, &size,
                      sizeof(RAWINPUTHEADER)) == static_cast<UINT>(-1) ||
      raw.header.dwType != RIM_TYPEMOUSE || (raw.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE)) {
    return;
  }
  double x = std::clamp(raw.data.mouse.lLastX, -kMaxRawDelta, kMaxRawDelta);
  double y = std::clamp(raw.data.mouse.lLastY, -kMaxRawDelta, kMaxRawDelta);
  while (x != 0 || y != 0) {
    const double stepX = std::clamp(x, -ViewerInput::kMaxDelta, ViewerInput::kMaxDelta);
    const double stepY = std::clamp(y, -ViewerInput::kMaxDelta, ViewerInput::kMaxDelta);
    if (!input_.sendMouseDelta(stepX, stepY)) return;
    x -= stepX;
    y -= stepY;
  }
}

// The keyboard.

bool ViewerWindow::preTranslateMessage(MSG& message) {
  if (destroyed_) return false;
  if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN && password_ &&
      message.hwnd == password_) {
    if (!(message.lParam & (1 << 30))) MessageBeep(MB_ICONWARNING);
    return true;
  }
  if (inputSettings_ && inputSettings_->preTranslate(message)) return true;
  const bool key = message.message == WM_KEYDOWN || message.message == WM_KEYUP ||
                   message.message == WM_SYSKEYDOWN || message.message == WM_SYSKEYUP;
  if (!key || message.hwnd != surface_ || !surface_) return false;
  try {
    const auto virtualKey = static_cast<std::uint32_t>(message.wParam);
    if (settings_.ime != 0 || virtualKey != VK_PROCESSKEY) {
      return routeKey(message.message, virtualKey, message.lParam);
    }
    const auto scan = static_cast<std::size_t>((message.lParam >> 16) & 0x1FF);
    const bool press = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
    std::uint32_t real = 0;
    if (press) {
      real = ImmGetVirtualKey(surface_);
      processKeys_[scan] = static_cast<std::uint16_t>(real <= 0xFFFF ? real : 0);
    } else {
      real = std::exchange(processKeys_[scan], 0);
    }
    if (real == 0 || real == VK_PROCESSKEY || real > 0xFFFF) return false;
    return routeKey(message.message, real, message.lParam);
  } catch (...) {
    failInput();
    return true;
  }
}

std::optional<LRESULT> ViewerWindow::keyboardMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      if (routeKey(message, static_cast<std::uint32_t>(wParam), lParam)) return 0;
      return std::nullopt;
    case kToggleInputSourceMessage:
      if (surfaceFocused() && !toolbarKeyboardMode_) toggleRemoteInputSource();
      return 0;
    case kHookedKeyMessage:
      if (surfaceFocused()) {
        hookModifiers_ = static_cast<std::uint32_t>(lParam >> kHookModifierShift) & 0xF;
        const ScopeExit forget([&] { hookModifiers_.reset(); });
        routeKey((lParam & (1u << 31)) ? WM_KEYUP : WM_KEYDOWN, static_cast<std::uint32_t>(wParam),
                 lParam);
      }
      return 0;
    case WM_IME_STARTCOMPOSITION:
      if (settings_.ime == 0) return 0;
      composing_ = true;
      input_.releaseAll();
      return std::nullopt;
    case WM_IME_ENDCOMPOSITION:
      if (settings_.ime == 0) return 0;
      composing_ = false;
      return std::nullopt;
    case WM_IME_COMPOSITION: {
      if (settings_.ime == 0) return 0;
      if (!(lParam & GCS_RESULTSTR)) return std::nullopt;
      if (const HIMC context = ImmGetContext(surface_)) {
        const LONG bytes = ImmGetCompositionStringW(context, GCS_RESULTSTR, nullptr, 0);
        if (bytes >= 1 && bytes <= 16384 && bytes % 2 == 0) {
          std::wstring text(static_cast<std::size_t>(bytes) / 2, L'\0');
          ImmGetCompositionStringW(context, GCS_RESULTSTR, text.data(), bytes);
          input_.sendText(wide_to_utf8_or_empty(text));
        }
        ImmReleaseContext(surface_, context);
      }
      if (lParam & GCS_COMPSTR) return std::nullopt;
      return 0;
    }
    case WM_CHAR: {
      const auto character = static_cast<wchar_t>(wParam);
      if (settings_.ime != 1 || character <= 31 || character == 127) return 0;
      if (character >= 0xD800 && character <= 0xDBFF) {
        highSurrogate_ = character;
        return 0;
      }
      std::wstring text;
      const wchar_t kept = std::exchange(highSurrogate_, 0);
      if (character >= 0xDC00 && character <= 0xDFFF) {
        if (!kept) return 0;
        text = {kept, character};
      } else {
        text = {character};
      }
      const std::string utf8 = wide_to_utf8_or_empty(text);
      if (!utf8.empty()) input_.sendText(utf8);
      return 0;
    }
    case WM_SYSCHAR:
    case WM_IME_CHAR:
    case WM_DEADCHAR:
      return 0;
    default:
      return std::nullopt;
  }
}

bool ViewerWindow::localInputMethodTakes(std::uint32_t key, std::uint32_t identity) {
  if (settings_.ime != 1 || is_modifier_key(key) || translator_.holds(identity)) return false;
  const std::uint32_t kinds = translator_.localKinds();
  for (const InputRule& rule : settings_.rules) {
    if (rule.from == InputChord{static_cast<std::uint16_t>(key), kinds}) return false;
  }
  const bool altGr = down(VK_LCONTROL) && down(VK_RMENU);
  if (!altGr && (down(VK_CONTROL) || down(VK_MENU) || down(VK_LWIN) || down(VK_RWIN))) {
    return false;
  }
  if (composing_ || is_character_key(key)) return true;
  bool native = false;
  if (const HIMC context = ImmGetContext(surface_)) {
    DWORD conversion = 0;
    DWORD sentence = 0;
    native = ImmGetOpenStatus(context) && ImmGetConversionStatus(context, &conversion, &sentence) &&
             (conversion & IME_CMODE_NATIVE);
    ImmReleaseContext(surface_, context);
  }
  return native;
}

bool ViewerWindow::routeKey(UINT message, std::uint32_t key, LPARAM lParam) {
  const bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool repeat = (lParam & (1 << 30)) != 0;
  const bool extended = (lParam & (1 << 24)) != 0;
  const auto scan = static_cast<std::uint32_t>((lParam >> 16) & 0xFF);
  const std::uint32_t identity = key_identity(key, lParam);
  if (input_.releaseGeneration() != seenReleaseGeneration_) resetKeyState();
  if (consumedChords_.contains(identity)) {
    if (!press) consumedChords_.erase(identity);
    return true;
  }
  if (press && !repeat) {
    const InputChord pressed{static_cast<std::uint16_t>(key),
                             hookModifiers_.value_or(modifiers_of(down))};
    const bool toFullscreen = pressed == settings_.fullscreen;
    if (toFullscreen || pressed == settings_.release) {
      consumedChords_.insert(identity);
      input_.releaseAll();
      resetKeyState();
      endRelativeCapture();
      if (toFullscreen) {
        toggleFullscreen();
        publishHookState();
      } else {
        returnInputToLocal();
      }
      return true;
    }
  }
  if (!(hookFlags_.load() & 1)) {
    if (key == VK_LWIN || key == VK_RWIN || down(VK_LWIN) || down(VK_RWIN)) return false;
    if ((key == VK_TAB || key == VK_ESCAPE || key == VK_F4) && down(VK_MENU)) return false;
  }
  if (key == kVirtualKeyHangul && settings_.ime == 0) {
    if (press && !repeat && settings_.hangul != 6) toggleRemoteInputSource();
    return true;
  }
  if (toolbarKeyboardMode_) return false;
  if (!press && locallyPassed_.erase(identity)) return false;
  if (localInputMethodTakes(key, ShortcutTranslator::identity_of(key, scan, extended))) {
    if (press) locallyPassed_.insert(identity);
    return false;
  }
  if (!translator_.key(settings_, key, scan, extended, press, repeat) && press && !repeat &&
      input_.captureAllowed()) {
    input_.releaseAll();
    resetKeyState();
  }
  return true;
}

bool ViewerWindow::sendKeyToHost(const ShortcutTranslator::KeyEvent& event) {
  if (isMac()) {
    std::optional<std::uint16_t> code;
    if (event.physical && !event.extended) code = mac_key_code_at(event.scanCode);
    if (!code) code = mac_key_code(event.key, event.scanCode, event.extended);
    if (!code) return false;
    return input_.sendKey(Platform::mac, *code, event.down, event.repeat,
                          mac_modifiers(event.modifiers), false, 0, false);
  }
  std::uint16_t key = event.key;
  bool keypadEnter = false;
  if (input_.keyboardExtension() == 1) {
    if (key == VK_SHIFT) key = event.scanCode == 54 ? VK_RSHIFT : VK_LSHIFT;
    if (key == VK_CONTROL) key = event.extended ? VK_RCONTROL : VK_LCONTROL;
    if (key == VK_MENU) key = event.extended ? VK_RMENU : VK_LMENU;
    keypadEnter = event.extended && key == VK_RETURN;
  } else {
    if (key == VK_LSHIFT || key == VK_RSHIFT) key = VK_SHIFT;
    if (key == VK_LCONTROL || key == VK_RCONTROL) key = VK_CONTROL;
    if (key == VK_LMENU || key == VK_RMENU) key = VK_MENU;
    if (key == VK_RWIN) key = VK_LWIN;
  }
  return input_.sendKey(Platform::windows, key, event.down, event.repeat, 0, keypadEnter,
                        event.physical ? event.scanCode : 0, event.extended);
}

void ViewerWindow::resetKeyState() {
  translator_.reset();
  processKeys_.fill(0);
  locallyPassed_.clear();
  highSurrogate_ = 0;
  seenReleaseGeneration_ = input_.releaseGeneration();
}

void ViewerWindow::focusToolbar() {
  if (fullscreen_ && fullscreenBar_) {
    SetFocus(fullscreenCollapsed_ ? fullscreenToggle_ : fullscreenButtons_[1]);
  } else {
    SetFocus(collapsed_ ? toggle_ : GetDlgItem(window_, backToThisPc));
  }
}

void ViewerWindow::returnInputToLocal() {
  endRelativeCapture();
  if (input_.isEngaged()) input_.setEngaged(false);
  resetKeyState();
  toolbarKeyboardMode_ = true;
  hookFlags_.exchange(static_cast<std::uint32_t>(settings_.hangul) * 4 + 2);
  hookChords_.exchange(settings_.fullscreen.key | settings_.fullscreen.modifiers << 8 |
                       static_cast<std::uint32_t>(settings_.release.key) << 16 |
                       settings_.release.modifiers << 24);
  focusToolbar();
  showNotice(localize(L"입력을 이 PC로 돌려받았어요. 원격 화면을 클릭하면 다시 조작해요."),
             kReturnNoticeTime);
}

void ViewerWindow::toggleRemoteInputSource() {
  resetKeyState();
  const bool supported = input_.inputSourceToggleSupported();
  const bool sent = supported && input_.captureAllowed() && input_.releaseAll() &&
                    input_.sendInput("inputSourceToggle", Json::object(), false);
  if (sent) {
    seenReleaseGeneration_ = input_.releaseGeneration();
    lastQueryAt_ = monotonic_now();
    showNotice(localize(L"원격 컴퓨터의 한/영을 전환하고 있어요."), kHangulNoticeTime);
  } else if (supported) {
    showNotice(localize(L"원격 화면이 준비되면 한/영을 전환할 수 있어요."), kHangulNoticeTime);
  } else {
    showNotice(localize(L"한/영 전환을 사용하려면 원격 앱을 업데이트해 주세요."),
               kHangulNoticeTime);
  }
}

void ViewerWindow::sendAppSwitcher() {
  if (isMac()) {
    input_.sendMacKey(55, true, false, 1);
    input_.sendMacKey(48, true, false, 1);
    input_.sendMacKey(48, false, false, 1);
    input_.sendMacKey(55, false, false, 0);
  } else {
    input_.sendWindowsKey(VK_MENU, true, false, false);
    input_.sendWindowsKey(VK_TAB, true, false, false);
    input_.sendWindowsKey(VK_TAB, false, false, false);
    input_.sendWindowsKey(VK_MENU, false, false, false);
  }
}

// The keyboard hook.

void ViewerWindow::publishHookState() {
  std::uint32_t flags = 2;
  if (input_.captureAllowed() && !toolbarKeyboardMode_) {
    const bool system = settings_.capture == 1 || (settings_.capture == 0 && fullscreen_);
    flags = (system ? 1u : 0u) | (settings_.ime == 1 ? 2u : 0u);
  }
  flags |= static_cast<std::uint32_t>(settings_.hangul) << 2;
  hookFlags_.exchange(flags);
  hookChords_.exchange(settings_.fullscreen.key | settings_.fullscreen.modifiers << 8 |
                       static_cast<std::uint32_t>(settings_.release.key) << 16 |
                       settings_.release.modifiers << 24);
}

void ViewerWindow::startKeyboardHook() {
  ViewerWindow* none = nullptr;
  if (!hook_window.compare_exchange_strong(none, this)) return;
  const Registry layers(HKEY_LOCAL_MACHINE,
                        L"SYSTEM\\CurrentControlSet\\Services\\i8042prt\\Parameters");
  keyboardType_ = keyboard_type_of(layers.readString(L"LayerDriver KOR", 130).value);
  if (keyboardType_ == 0 && GetKeyboardType(0) == 8) {
    const int subtype = GetKeyboardType(1);
    if (subtype >= 3 && subtype <= 6) keyboardType_ = subtype - 2;
  }
  std::promise<DWORD> started;
  std::future<DWORD> threadId = started.get_future();
  hookThread_ = std::thread([&started] {
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    const HHOOK hook =
        SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHook, GetModuleHandleW(nullptr), 0);
    started.set_value(hook ? GetCurrentThreadId() : 0);
    if (!hook) return;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    UnhookWindowsHookEx(hook);
  });
  hookThreadId_ = threadId.get();
  if (hookThreadId_ == 0) {
    hookThread_.join();
    hook_window = nullptr;
    showNotice(localize(L"원격 키보드 입력을 준비하지 못했어요."), kHookNoticeTime);
  }
}

void ViewerWindow::stopKeyboardHook() {
  if (hookThread_.joinable()) {
    PostThreadMessageW(hookThreadId_, WM_QUIT, 0, 0);
    hookThread_.join();
  }
  hookThreadId_ = 0;
  ViewerWindow* self = this;
  hook_window.compare_exchange_strong(self, nullptr);
}

LRESULT CALLBACK ViewerWindow::keyboardHook(int code, WPARAM message, LPARAM record) {
  ViewerWindow* window = hook_window.load();
  if (code == HC_ACTION && window && window->surface_) {
    try {
      if (window->hookKey(message, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(record))) return 1;
    } catch (...) {
      // A hook must answer; the key then goes on as usual.
    }
  }
  return CallNextHookEx(nullptr, code, message, record);
}

LRESULT ViewerWindow::hookKey(WPARAM message, const KBDLLHOOKSTRUCT& record) {
  const HWND surface = surface_;
  GUITHREADINFO thread{sizeof(thread)};
  const DWORD uiThread = GetWindowThreadProcessId(surface, nullptr);
  const bool focused = GetGUIThreadInfo(uiThread, &thread) && thread.hwndFocus == surface &&
                       GetForegroundWindow() == GetAncestor(surface, GA_ROOT);
  const bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool release = message == WM_KEYUP || message == WM_SYSKEYUP;
  const auto key = static_cast<std::uint32_t>(record.vkCode & 0xFF);
  const bool extended = (record.flags & LLKHF_EXTENDED) != 0;
  const auto post = [&](bool up) {
    const LPARAM lParam =
        static_cast<LPARAM>((extended ? 1u << 24 : 0u) | ((record.scanCode & 0xFF) << 16) |
                            (modifiers_of(down_now) << kHookModifierShift) |
                            (up ? 0xC0000000u : (takenByHook_[key] ? 1u << 30 : 0u)));
    PostMessageW(surface, kHookedKeyMessage, key, lParam);
  };
  if (takenByHook_[key]) {
    if (focused) post(release);
    if (release) takenByHook_[key] = false;
    return 1;
  }
  const std::uint32_t flags = hookFlags_.load();
  const std::uint32_t chords = hookChords_.load();
  const std::uint32_t modifiers = modifiers_of(down_now);
  const std::uint32_t chordWord = key + modifiers * 256;
  const bool chord = chordWord == (chords & 0xFFFF) || chordWord == (chords >> 16);
  const bool altDown = (record.flags & LLKHF_ALTDOWN) != 0;
  const bool systemKey = (flags & 1) && (key == VK_LWIN || key == VK_RWIN ||
                                         ((key == VK_TAB || key == VK_ESCAPE) && altDown));
  if (press && focused && (chord || systemKey)) {
    post(false);
    takenByHook_[key] = true;
    return 1;
  }
  if (key == VK_SPACE && swallowSpace_) {
    if (release) swallowSpace_ = false;
    return 1;
  }
  if (!focused || (flags & 2)) return 0;
  const int hangul = static_cast<int>(flags >> 2);
  const HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(surface, nullptr));
  const bool korean = PRIMARYLANGID(LOWORD(reinterpret_cast<UINT_PTR>(layout))) == LANG_KOREAN;
  if (press && key == VK_SPACE && modifiers == kChordShift &&
      (hangul == 4 || (hangul == 0 && korean && keyboardType_ == 3))) {
    swallowSpace_ = true;
    PostMessageW(surface, kToggleInputSourceMessage, 0, 0);
    return 1;
  }
  if (hangul == 6) return 0;
  const bool rightAlt = key == VK_RMENU || (key == VK_MENU && extended);
  const bool rightCtrl = key == VK_RCONTROL || (key == VK_CONTROL && extended);
  const bool dedicated = key == VK_HANGUL || record.scanCode == kHangulScan ||
                         record.scanCode == kHangulScanAlternative;
  bool isHangulKey = dedicated;
  if (!isHangulKey) {
    switch (hangul) {
      case 0:
        isHangulKey =
            korean && ((keyboardType_ <= 1 && rightAlt) || (keyboardType_ == 2 && rightCtrl));
        break;
      case 2:
        isHangulKey = rightAlt;
        break;
      case 3:
        isHangulKey = rightCtrl;
        break;
      case 5:
        isHangulKey = key == VK_CAPITAL;
        break;
      default:
        break;
    }
  }
  if (!isHangulKey) return 0;
  if (press) {
    if (hangulHeld_.exchange(1) == 0) PostMessageW(surface, kToggleInputSourceMessage, 0, 0);
    return 1;
  }
  if (hangulHeld_.exchange(0) == 0 &&
      (record.scanCode == kHangulScan || record.scanCode == kHangulScanAlternative)) {
    PostMessageW(surface, kToggleInputSourceMessage, 0, 0);
  }
  return 1;
}

}  // namespace pelmar
