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
  dontAskAgain_ = false;
  dismissed_ = false;
  choiceValid_ = false;
  closeRequested_ = false;
  shiftHeld_ = capsLock_ = controlHeld_ = altHeld_ = false;
  showText_ = false;
  pressedRegion = 0;
  choiceOffered_ = choiceOffered;
  title_ = std::move(title);
  subtitle_ = std::move(subtitle);
  attemptsLeft_ = attemptsLeft;
  screen_ = choiceOffered ? kScreenChoose : kScreenPassword;
  message_.clear();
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
  screen_ = kScreenWindowsHello;
  message_ = std::move(text);
  bump();
}

void LockEnrollmentPrompt::setError(std::wstring text) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  dismissed_ = false;
  clearTyped();
  screen_ = kScreenFinal;
  message_ = std::move(text);
  bump();
}

void LockEnrollmentPrompt::setAttemptsLeft(std::int32_t count) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  attemptsLeft_ = count;
  screen_ = kScreenWrongPassword;
  message_.clear();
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
  return dontAskAgain_;
}

std::int32_t LockEnrollmentPrompt::screen() {
  const std::lock_guard lock(mutex_);
  return screen_;
}

void LockEnrollmentPrompt::clearTyped() {
  wipe_text(typed_);
  typed_.reserve(kPromptPasswordUnits + 1);
}

void LockEnrollmentPrompt::typeUnit(wchar_t unit) {
  if (screen_ == kScreenWrongPassword) screen_ = kScreenPassword;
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
        pointer_.x = left + std::lround((width - 1) * static_cast<double>(mouse.dx) / 65535.0);
        pointer_.y = top + std::lround((height - 1) * static_cast<double>(mouse.dy) / 65535.0);
        pointerKnown_ = true;
      } else if (pointerKnown_) {
        pointer_.x += mouse.dx;
        pointer_.y += mouse.dy;
      }
      ++pointerEvents_;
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
  if (!pointerKnown_) return 0;
  const POINT point{pointer_.x - origin_.x, pointer_.y - origin_.y};
  for (const PromptRegion& region : regions_) {
    if (PtInRect(&region.rect, point)) return region.id;
  }
  return 0;
}

void LockEnrollmentPrompt::goToMethodScreen() {
  screen_ = method_ == kMethodWindowsHello ? kScreenWindowsHello
            : method_ == kMethodNone       ? kScreenNoPassword
                                           : kScreenPassword;
  bump();
}

void LockEnrollmentPrompt::activateRegion(std::uint32_t id) {
  switch (id) {
    case kRegionRegister:
      if (screen_ == kScreenNoPassword) {
        bump();
        choice_ = kChoiceWithoutPassword;
        choiceValid_ = true;
        screen_ = kScreenChecking;
      } else {
        submitPassword();
      }
      break;
    case kRegionLater:
    case kRegionClose:
      if (choiceOffered_ && screen_ != kScreenChecking) closeRequested_ = true;
      break;
    case kRegionShowPassword:
      if (screen_ != kScreenFinal) {
        showText_ = !showText_;
        bump();
      }
      break;
    case kRegionContinue:
      if (screen_ == kScreenChoose) goToMethodScreen();
      break;
    case kRegionDontAskAgain:
      if (screen_ == kScreenChoose) {
        dontAskAgain_ = !dontAskAgain_;
        bump();
      }
      break;
    case kRegionWindowsHello:
      if (screen_ == kScreenWindowsHello) {
        choice_ = kChoiceWindowsHello;
        choiceValid_ = true;
        message_.clear();
        bump();
        screen_ = kScreenChecking;
      }
      break;
    case kRegionPasswordInstead:
      if (screen_ == kScreenWindowsHello) {
        message_.clear();
        bump();
        screen_ = kScreenPassword;
      }
      break;
    default:
      break;
  }
}

void LockEnrollmentPrompt::submitPassword() {
  if ((screen_ != kScreenPassword && screen_ != kScreenWrongPassword) || typed_.empty()) return;
  if (entered_) wipe_text(*entered_);
  entered_ = std::move(typed_);
  typed_ = std::wstring();
  typed_.reserve(kPromptPasswordUnits + 1);
  bump();
  screen_ = kScreenChecking;
}

void LockEnrollmentPrompt::handleKey(WORD vk, WORD scan, DWORD flags) {
  const bool down = !(flags & kKeyUp);
  const bool unicode = flags & kUnicode;
  if (screen_ == kScreenChecking) return;
  if (screen_ == kScreenFinal) {
    if (down && !unicode && (vk == VK_ESCAPE || vk == VK_RETURN) && choiceOffered_) {
      closeRequested_ = true;
    }
    return;
  }
  if (screen_ == kScreenChoose || screen_ == kScreenWindowsHello || screen_ == kScreenNoPassword) {
    if (!down || unicode) return;
    if (vk == VK_ESCAPE) {
      if (choiceOffered_) closeRequested_ = true;
    } else if (vk == VK_RETURN) {
      if (screen_ == kScreenChoose) {
        goToMethodScreen();
      } else if (screen_ == kScreenWindowsHello) {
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
      showText_ = !showText_;
      bump();
      return;
    case VK_RETURN:
      if (!typed_.empty()) {
        submitPassword();
      } else if (choiceOffered_) {
        closeRequested_ = true;
      }
      return;
    case VK_CAPITAL:
      capsLock_ = !capsLock_;
      return;
    case VK_ESCAPE:
      if (typed_.empty() && choiceOffered_) closeRequested_ = true;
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
  Snapshot snapshot{.screen = screen_,
                    .title = title_,
                    .subtitle = subtitle_,
                    .message = message_,
                    .attemptsLeft = attemptsLeft_,
                    .choiceOffered = choiceOffered_,
                    .showText = showText_,
                    .dontAskAgain = dontAskAgain_,
                    .pointerKnown = pointerKnown_,
                    .pointer = {pointer_.x - origin.x, pointer_.y - origin.y},
                    .generation = generation_,
                    .pointerEvents = pointerEvents_};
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
