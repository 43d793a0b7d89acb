#include "capture/lock_enrollment_prompt.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/crypto.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "base/unicode.h"
#include "ipc/desktop_agent_client.h"

namespace pelmar {
namespace {

constexpr DWORD kKeyUp = KEYEVENTF_KEYUP;
constexpr DWORD kUnicode = KEYEVENTF_UNICODE;
constexpr DWORD kScanCode = KEYEVENTF_SCANCODE;
constexpr DWORD kExtended = KEYEVENTF_EXTENDEDKEY;

void wipe_text(std::wstring& text) {
  wipe(text);
  text.clear();
}

std::wstring computer_subtitle() {
  std::array<wchar_t, 256> name{};
  DWORD length = name.size();
  if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length) && length != 0) {
    return {name.data(), length};
  }
  length = name.size();
  if (GetComputerNameExW(ComputerNameNetBIOS, name.data(), &length)) return {name.data(), length};
  return {};
}

bool is_shift(WORD key) { return key == VK_SHIFT || key == VK_LSHIFT || key == VK_RSHIFT; }
bool is_control(WORD key) { return key == VK_CONTROL || key == VK_LCONTROL || key == VK_RCONTROL; }
bool is_alt(WORD key) { return key == VK_MENU || key == VK_LMENU || key == VK_RMENU; }

}  // namespace

LockEnrollmentPrompt& LockEnrollmentPrompt::instance() {
  static LockEnrollmentPrompt prompt;
  return prompt;
}

void LockEnrollmentPrompt::show(std::wstring title, std::int32_t attemptsLeft, bool choiceOffered,
                                std::int32_t method) {
  std::wstring subtitle = computer_subtitle();
  const std::lock_guard lock(mutex_);
  clearTyped();
  method_ = method;
  view_.dontAskAgain = false;
  dismissed_ = false;
  choiceValid_ = false;
  closeRequested_ = false;
  shiftHeld_ = capsLock_ = controlHeld_ = altHeld_ = false;
  view_.showText = false;
  pressedRegion = 0;
  view_.choiceOffered = choiceOffered;
  view_.title = std::move(title);
  view_.subtitle = std::move(subtitle);
  view_.attemptsLeft = attemptsLeft;
  view_.screen = choiceOffered ? kScreenChoose : kScreenPassword;
  view_.message.clear();
  active_ = true;
  bump();
}

bool LockEnrollmentPrompt::visible() {
  const std::lock_guard lock(mutex_);
  return active_ && !dismissed_;
}

bool LockEnrollmentPrompt::active() {
  const std::lock_guard lock(mutex_);
  return active_;
}

void LockEnrollmentPrompt::reset() {
  const std::lock_guard lock(mutex_);
  clearTyped();
  if (entered_) wipe_text(*entered_);
  entered_.reset();
  active_ = false;
  dismissed_ = false;
  choiceValid_ = false;
  bump();
}

void LockEnrollmentPrompt::setMessage(std::wstring text) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  dismissed_ = false;
  view_.screen = kScreenWindowsHello;
  view_.message = std::move(text);
  bump();
}

void LockEnrollmentPrompt::setError(std::wstring text) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  dismissed_ = false;
  clearTyped();
  view_.screen = kScreenFinal;
  view_.message = std::move(text);
  bump();
}

void LockEnrollmentPrompt::setAttemptsLeft(std::int32_t count) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  view_.attemptsLeft = count;
  view_.screen = kScreenWrongPassword;
  view_.message.clear();
  bump();
}

void LockEnrollmentPrompt::dismiss() {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  dismissed_ = true;
  bump();
}

std::optional<std::int32_t> LockEnrollmentPrompt::takeChoice() {
  const std::lock_guard lock(mutex_);
  if (!active_ || !std::exchange(choiceValid_, false)) return std::nullopt;
  return choice_;
}

bool LockEnrollmentPrompt::takeCloseRequest() {
  const std::lock_guard lock(mutex_);
  return std::exchange(closeRequested_, false) && active_;
}

std::optional<std::wstring> LockEnrollmentPrompt::takePassword() {
  const std::lock_guard lock(mutex_);
  if (!active_ || !entered_) return std::nullopt;
  // Moving the string moves its buffer: no copy stays behind.
  std::optional<std::wstring> password = std::move(entered_);
  entered_.reset();
  return password;
}

bool LockEnrollmentPrompt::dontAskAgain() {
  const std::lock_guard lock(mutex_);
  return view_.dontAskAgain;
}

std::int32_t LockEnrollmentPrompt::screen() {
  const std::lock_guard lock(mutex_);
  return view_.screen;
}

void LockEnrollmentPrompt::clearTyped() {
  wipe_text(typed_);
  typed_.reserve(kPromptPasswordUnits + 1);
}

void LockEnrollmentPrompt::typeUnit(wchar_t unit) {
  if (view_.screen == kScreenWrongPassword) view_.screen = kScreenPassword;
  typed_.push_back(unit);
  bump();
}

void LockEnrollmentPrompt::handleInput(const INPUT* records, std::uint32_t count) {
  const std::lock_guard lock(mutex_);
  if (!active_ || dismissed_ || !records || count == 0) return;
  for (std::uint32_t index = 0; index < count; ++index) {
    const INPUT& record = records[index];
    if (record.type == INPUT_KEYBOARD) {
      handleKey(record.ki.wVk, record.ki.wScan, record.ki.dwFlags);
      continue;
    }
    if (record.type != INPUT_MOUSE) continue;
    const MOUSEINPUT& mouse = record.mi;
    if (mouse.dwFlags & MOUSEEVENTF_MOVE) {
      if (mouse.dwFlags & MOUSEEVENTF_ABSOLUTE) {
        const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
        const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
        const int width = std::max(GetSystemMetrics(SM_CXVIRTUALSCREEN), 2);
        const int height = std::max(GetSystemMetrics(SM_CYVIRTUALSCREEN), 2);
        view_.pointer.x = left + std::lround((width - 1) * static_cast<double>(mouse.dx) / 65535.0);
        view_.pointer.y = top + std::lround((height - 1) * static_cast<double>(mouse.dy) / 65535.0);
        view_.pointerKnown = true;
      } else if (view_.pointerKnown) {
        view_.pointer.x += mouse.dx;
        view_.pointer.y += mouse.dy;
      }
      ++view_.pointerEvents;
    }
    if (mouse.dwFlags & MOUSEEVENTF_LEFTDOWN) pressedRegion = regionAtPointer();
    if (mouse.dwFlags & MOUSEEVENTF_LEFTUP) {
      const std::uint32_t region = regionAtPointer();
      if (region != 0 && region == pressedRegion) activateRegion(region);
      pressedRegion = 0;
    }
  }
}

std::uint32_t LockEnrollmentPrompt::regionAtPointer() const {
  if (!view_.pointerKnown) return 0;
  const POINT point{view_.pointer.x - origin_.x, view_.pointer.y - origin_.y};
  for (const PromptRegion& region : regions_) {
    if (PtInRect(&region.rect, point)) return region.id;
  }
  return 0;
}

void LockEnrollmentPrompt::goToMethodScreen() {
  view_.screen = method_ == kMethodWindowsHello ? kScreenWindowsHello
                 : method_ == kMethodNone       ? kScreenNoPassword
                                                : kScreenPassword;
  bump();
}

void LockEnrollmentPrompt::activateRegion(std::uint32_t id) {
  switch (id) {
    case kRegionRegister:
      if (view_.screen == kScreenNoPassword) {
        bump();
        choice_ = kChoiceWithoutPassword;
        choiceValid_ = true;
        view_.screen = kScreenChecking;
      } else {
        submitPassword();
      }
      break;
    case kRegionLater:
    case kRegionClose:
      if (view_.choiceOffered && view_.screen != kScreenChecking) closeRequested_ = true;
      break;
    case kRegionShowPassword:
      if (view_.screen != kScreenFinal) {
        view_.showText = !view_.showText;
        bump();
      }
      break;
    case kRegionContinue:
      if (view_.screen == kScreenChoose) goToMethodScreen();
      break;
    case kRegionDontAskAgain:
      if (view_.screen == kScreenChoose) {
        view_.dontAskAgain = !view_.dontAskAgain;
        bump();
      }
      break;
    case kRegionWindowsHello:
      if (view_.screen == kScreenWindowsHello) {
        choice_ = kChoiceWindowsHello;
        choiceValid_ = true;
        view_.message.clear();
        bump();
        view_.screen = kScreenChecking;
      }
      break;
    case kRegionPasswordInstead:
      if (view_.screen == kScreenWindowsHello) {
        view_.message.clear();
        bump();
        view_.screen = kScreenPassword;
      }
      break;
    default:
      break;
  }
}

void LockEnrollmentPrompt::submitPassword() {
  if ((view_.screen != kScreenPassword && view_.screen != kScreenWrongPassword) || typed_.empty())
    return;
  if (entered_) wipe_text(*entered_);
  entered_ = std::move(typed_);
  typed_ = std::wstring();
  typed_.reserve(kPromptPasswordUnits + 1);
  bump();
  view_.screen = kScreenChecking;
}

void LockEnrollmentPrompt::handleKey(WORD vk, WORD scan, DWORD flags) {
  const bool down = !(flags & kKeyUp);
  const bool unicode = flags & kUnicode;
  if (view_.screen == kScreenChecking) return;
  if (view_.screen == kScreenFinal) {
    if (down && !unicode && (vk == VK_ESCAPE || vk == VK_RETURN) && view_.choiceOffered) {
      closeRequested_ = true;
    }
    return;
  }
  if (view_.screen == kScreenChoose || view_.screen == kScreenWindowsHello ||
      view_.screen == kScreenNoPassword) {
    if (!down || unicode) return;
    if (vk == VK_ESCAPE) {
      if (view_.choiceOffered) closeRequested_ = true;
    } else if (vk == VK_RETURN) {
      if (view_.screen == kScreenChoose) {
        goToMethodScreen();
      } else if (view_.screen == kScreenWindowsHello) {
        activateRegion(kRegionWindowsHello);
      } else {
        activateRegion(kRegionRegister);
      }
    }
    return;
  }

  // Password entry.
  if (unicode) {
    if (!down) return;
    const wchar_t unit = static_cast<wchar_t>(scan);
    if (unit < 32 || unit == 127 || typed_.size() > kPromptPasswordUnits - 1) return;
    typeUnit(unit);
    return;
  }
  WORD key = vk;
  if ((flags & kScanCode) || vk == 0) {
    key = static_cast<WORD>(
        MapVirtualKeyW(scan | ((flags & kExtended) ? 0xE000U : 0U), MAPVK_VSC_TO_VK_EX));
  }
  if (is_shift(key) || is_control(key) || is_alt(key)) {
    bool& held = is_shift(key) ? shiftHeld_ : is_control(key) ? controlHeld_ : altHeld_;
    held = down;
    return;
  }
  if (!down) return;
  switch (key) {
    case VK_BACK:
      if (!typed_.empty()) {
        const wchar_t last = typed_.back();
        typed_.back() = 0;
        typed_.pop_back();
        if (last >= 0xDC00 && last <= 0xDFFF && !typed_.empty() && typed_.back() >= 0xD800 &&
            typed_.back() <= 0xDBFF) {
          typed_.back() = 0;
          typed_.pop_back();
        }
      }
      bump();
      return;
    case VK_TAB:
      view_.showText = !view_.showText;
      bump();
      return;
    case VK_RETURN:
      if (!typed_.empty()) {
        submitPassword();
      } else if (view_.choiceOffered) {
        closeRequested_ = true;
      }
      return;
    case VK_CAPITAL:
      capsLock_ = !capsLock_;
      return;
    case VK_ESCAPE:
      if (typed_.empty() && view_.choiceOffered) closeRequested_ = true;
      clearTyped();
      bump();
      return;
    default:
      break;
  }
  // A shortcut types nothing; Control with Alt is AltGr.
  if (controlHeld_ != altHeld_) return;
  std::array<BYTE, 256> state{};
  if (shiftHeld_) state[VK_SHIFT] = 0x80;
  if (capsLock_) state[VK_CAPITAL] = 0x01;
  if (controlHeld_ && altHeld_) state[VK_CONTROL] = state[VK_MENU] = 0x80;
  std::array<wchar_t, 4> units{};
  const UINT scanCode = scan != 0 ? scan : MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
  const int produced = ToUnicodeEx(key, scanCode, state.data(), units.data(),
                                   static_cast<int>(units.size()), 4, GetKeyboardLayout(0));
  for (int index = 0; index < std::min<int>(produced, units.size()); ++index) {
    const wchar_t unit = units[static_cast<std::size_t>(index)];
    if (unit > 31 && unit != 127 && typed_.size() < kPromptPasswordUnits) typeUnit(unit);
  }
  wipe(units);
}

std::optional<LockEnrollmentPrompt::Snapshot> LockEnrollmentPrompt::snapshotFor(POINT origin) {
  const std::lock_guard lock(mutex_);
  if (!active_ || dismissed_) return std::nullopt;
  origin_ = origin;
  Snapshot snapshot{view_};
  snapshot.pointer = {view_.pointer.x - origin.x, view_.pointer.y - origin.y};
  snapshot.typed.reserve(kPromptPasswordUnits + 1);
  snapshot.typed.assign(typed_);
  return snapshot;
}

void LockEnrollmentPrompt::replaceRegions(std::vector<PromptRegion> regions) {
  const std::lock_guard lock(mutex_);
  regions_ = std::move(regions);
}

std::vector<PromptRegion> LockEnrollmentPrompt::regions() {
  const std::lock_guard lock(mutex_);
  return regions_;
}

bool lock_enroll_hidden(const std::string& viewerKeyId) {
  return Registry(HKEY_CURRENT_USER, kLockEnrollHiddenKey)
             .writeDword(utf8_to_wide(viewerKeyId).c_str(), 1) == ERROR_SUCCESS;
}

void connect_enrollment_prompt() {
  DesktopAgentClient::setPrompt({
      .visible = [] { return LockEnrollmentPrompt::instance().visible(); },
      .handleInput =
          [](const INPUT* inputs, std::uint32_t count) {
            LockEnrollmentPrompt::instance().handleInput(inputs, count);
          },
      .render =
          [](const DesktopAgentRect& rect) {
            return render_enrollment_prompt(LockEnrollmentPrompt::instance(),
                                            RECT{rect.left, rect.top, rect.right, rect.bottom});
          },
  });
}

}  // namespace pelmar
