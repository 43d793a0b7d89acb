// The viewer window's keys: routing, text and the input method, and giving input back.
#include <windows.h>

#include <imm.h>

#include "base/error.h"
#include "base/scope_exit.h"
#include "base/ui.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "viewer/input/key_mapping.h"
#include "viewer/window/viewer_window.h"
#include "viewer/window/viewer_window_shared.h"

namespace pelmar {
namespace {

using namespace viewer_window;

constexpr Milliseconds kReturnNoticeTime{6000};
constexpr Milliseconds kHangulNoticeTime{3000};
constexpr std::uint16_t kVirtualKeyHangul = 21;

// As of the message being handled.
bool down(int key) { return (GetKeyState(key) & 0x8000) != 0; }

// Bits 16 to 24 of lParam hold the scan code plus the extended flag, so left Ctrl gives 0x1D and
// right Ctrl 0x11D and the two are tracked apart. Injected keys may carry no scan code; they get
// 0x10000 plus the virtual key, which cannot collide with a 9-bit scan value.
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

// Builds the modifier mask sent with Mac keys: Win and Shift together give 1 | 8 = 9.
std::uint32_t mac_modifiers(std::uint32_t kinds) {
  return (kinds & kChordWin ? 1u : 0u) | (kinds & kChordAlt ? 2u : 0u) |
         (kinds & kChordCtrl ? 4u : 0u) | (kinds & kChordShift ? 8u : 0u);
}

}  // namespace

bool ViewerWindow::preTranslateMessage(MSG& message) {
  if (destroyed_) return false;
  if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN && password_ &&
      message.hwnd == password_) {
    // Enter in the password row unlocks, as the button beside it does; a held key submits once.
    try {
      if (!(message.lParam & (1 << 30))) submitMacUnlock();
    } catch (...) {
      failInput();
    }
    return true;
  }
  if (inputSettings_ && inputSettings_->preTranslate(message)) return true;
  const bool key = message.message == WM_KEYDOWN || message.message == WM_KEYUP ||
                   message.message == WM_SYSKEYDOWN || message.message == WM_SYSKEYUP;
  if (!key || message.hwnd != surface_ || !surface_) return false;
  try {
    const auto virtualKey = static_cast<std::uint32_t>(message.wParam);
    // With ime 0 a key the local input method has claimed arrives as VK_PROCESSKEY and must be
    // turned back into the real key. Every other key already names itself.
    if (settings_.ime != 0 || virtualKey != VK_PROCESSKEY) {
      return routeKey(message.message, virtualKey, message.lParam);
    }
    const auto scan = static_cast<std::size_t>((message.lParam >> 16) & 0x1FF);
    const bool press = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
    std::uint32_t real = 0;
    // ImmGetVirtualKey can recover the key only for the press being handled, so the result is kept
    // by scan code for the matching release. The index can reach 511, so the array needs 512
    // entries.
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
        // The modifiers travel inside lParam, and routeKey prefers them to GetKeyState. They must
        // be forgotten on every exit, or later ordinary keys would be matched against stale
        // modifiers.
        hookModifiers_ = static_cast<std::uint32_t>(lParam >> kHookModifierShift) & 0xF;
        const ScopeExit forget([&] { hookModifiers_.reset(); });
        routeKey((lParam & (1u << 31)) ? WM_KEYUP : WM_KEYDOWN, static_cast<std::uint32_t>(wParam),
                 lParam);
      }
      return 0;
    case WM_IME_STARTCOMPOSITION:
      if (settings_.ime == 0) return 0;
      // Keys held on the host are let go before text is composed here, as their releases may now
      // go to the input method.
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
        // The first call only measures: a negative size is an error, zero is no text, and an odd
        // size cannot be UTF-16. The cap of 16384 bytes allows 8192 code units.
        if (bytes >= 1 && bytes <= 16384 && bytes % 2 == 0) {
          std::wstring text(static_cast<std::size_t>(bytes) / 2, L'\0');
          ImmGetCompositionStringW(context, GCS_RESULTSTR, text.data(), bytes);
          input_.sendText(wide_to_utf8_or_empty(text));
        }
        ImmReleaseContext(surface_, context);
      }
      // One message can finish a syllable and start the next, and then default handling must still
      // see the new composition. A result alone stops here; any WM_IME_CHAR that default handling
      // makes is swallowed below, so text is not sent twice.
      if (lParam & GCS_COMPSTR) return std::nullopt;
      return 0;
    }
    case WM_CHAR: {
      const auto character = static_cast<wchar_t>(wParam);
      // Control characters, such as those from Enter or Backspace, are dropped because they are
      // not text.
      if (settings_.ime != 1 || character <= 31 || character == 127) return 0;
      // Characters beyond 0xFFFF arrive as two messages: U+1F600 comes as 0xD83D, then 0xDE00. The
      // first half waits for the second; a second half on its own is dropped, and an ordinary
      // character discards a waiting first half.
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

// Decides whether a key stays on this PC to become text instead of going to the host as a key. A
// key the translator already holds is refused, so its repeats and release follow the path of its
// press.
bool ViewerWindow::localInputMethodTakes(std::uint32_t key, std::uint32_t identity) {
  if (settings_.ime != 1 || is_modifier_key(key) || translator_.holds(identity)) return false;
  const std::uint32_t kinds = translator_.localKinds();
  // A chord the user has remapped wins over typing.
  for (const InputRule& rule : settings_.rules) {
    if (rule.from == InputChord{static_cast<std::uint16_t>(key), kinds}) return false;
  }
  // AltGr shows up as left Ctrl plus right Alt and types characters, so it must not count as a
  // shortcut. Ctrl+C, by contrast, leaves here and goes to the host.
  const bool altGr = down(VK_LCONTROL) && down(VK_RMENU);
  if (!altGr && (down(VK_CONTROL) || down(VK_MENU) || down(VK_LWIN) || down(VK_RWIN))) {
    return false;
  }
  // Other keys, such as Enter or the arrows, stay local only during a composition or while the
  // input method is open in native mode.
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

// Returns true when the key is used up here and false when it is left to this PC. The order
// matters: the fullscreen and release chords come first, so they work even in toolbar mode.
bool ViewerWindow::routeKey(UINT message, std::uint32_t key, LPARAM lParam) {
  const bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool repeat = (lParam & (1 << 30)) != 0;
  const bool extended = (lParam & (1 << 24)) != 0;
  const auto scan = static_cast<std::uint32_t>((lParam >> 16) & 0xFF);
  const std::uint32_t identity = key_identity(key, lParam);
  // A changed generation means the host's keys were released elsewhere, so what is remembered here
  // about held keys is out of date.
  if (input_.releaseGeneration() != seenReleaseGeneration_) resetKeyState();
  // After a chord fires, repeats and the release of its key are swallowed too. resetKeyState
  // leaves this set alone, which is needed because it runs right after the insert below.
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
  // While bit 0 is clear, Win combinations, Alt+Tab, Alt+Esc and Alt+F4 are left to Windows.
  if (!(hookFlags_.load() & 1)) {
    if (key == VK_LWIN || key == VK_RWIN || down(VK_LWIN) || down(VK_RWIN)) return false;
    if ((key == VK_TAB || key == VK_ESCAPE || key == VK_F4) && down(VK_MENU)) return false;
  }
  if (key == kVirtualKeyHangul && settings_.ime == 0) {
    if (press && !repeat && settings_.hangul != 6) toggleRemoteInputSource();
    return true;
  }
  if (toolbarKeyboardMode_) return false;
  // A release goes where its press went, even if the input method's state changed in between.
  if (!press && locallyPassed_.erase(identity)) return false;
  // The translator has its own identity scheme, so its value is passed here, not the one used for
  // the sets above.
  if (localInputMethodTakes(key, ShortcutTranslator::identity_of(key, scan, extended))) {
    if (press) locallyPassed_.insert(identity);
    return false;
  }
  // If a fresh press is not taken although capture is allowed, everything held is released, so the
  // host is not left with half a combination.
  if (!translator_.key(settings_, key, scan, extended, press, repeat) && press && !repeat &&
      input_.captureAllowed()) {
    input_.releaseAll();
    resetKeyState();
  }
  return true;
}

// Turns a translated event into the host's own key code. For a Mac, a physical, non-extended key
// is looked up by position first and by virtual key second; with no match nothing is sent and the
// result is false.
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
  // With extension 1 the host is told left from right. Shift is told apart by scan code 54, Ctrl
  // and Alt by the extended flag. Otherwise both sides merge, so VK_RCONTROL becomes VK_CONTROL
  // and right Win becomes left Win.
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

// Clears only the local record and sends no releases; callers that need the host's keys up call
// releaseAll themselves. Storing the generation stops routeKey from resetting again for the same
// release.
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
  // From here routeKey declines ordinary keys, so they reach the focused toolbar control.
  toolbarKeyboardMode_ = true;
  publishHookState();
  focusToolbar();
  showNotice(localize(L"입력을 이 PC로 돌려받았어요. 원격 화면을 클릭하면 다시 조작해요."),
             kReturnNoticeTime);
}

void ViewerWindow::toggleRemoteInputSource() {
  resetKeyState();
  const bool supported = input_.inputSourceToggleSupported();
  // The checks run left to right, so the toggle is sent only once held keys were released and
  // cannot combine with it.
  const bool sent = supported && input_.captureAllowed() && input_.releaseAll() &&
                    input_.sendInput("inputSourceToggle", Json::object(), false);
  if (sent) {
    // releaseAll ran after the reset above, so its generation is recorded here; otherwise the next
    // key would look like it followed an outside release.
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

// Holds Command or Alt around one Tab tap, sent directly without the translator. The modifier goes
// up last, and on a Mac the mask stays 1 until that final release.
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

}  // namespace pelmar
