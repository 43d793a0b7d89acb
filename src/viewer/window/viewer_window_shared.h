#pragma once

#include <windows.h>

#include <cstdint>

#include "i18n/localize.h"
#include "viewer/input/input_profile.h"

// What the viewer window's own files share, and nothing else includes.
namespace pelmar::viewer_window {

// The window passes itself to its input under this tag.
constexpr std::uint64_t kOwnerTag = 1;
constexpr int kMaxPasswordCharacters = 256;

// Posted by the keyboard hook's thread to the video surface.
constexpr UINT kToggleInputSourceMessage = WM_APP + 175;
constexpr UINT kHookedKeyMessage = WM_APP + 177;

// A key that the hook took carries the modifiers that it saw in bits 25 to 28, which keyboard
// messages leave unused: the modifiers' own messages may not have been handled yet.
constexpr int kHookModifierShift = 25;

inline std::uint32_t modifiers_of(bool (*held)(int)) {
  return (held(VK_CONTROL) ? kChordCtrl : 0) | (held(VK_MENU) ? kChordAlt : 0) |
         (held(VK_SHIFT) ? kChordShift : 0) | (held(VK_LWIN) || held(VK_RWIN) ? kChordWin : 0);
}

inline const wchar_t* ending_text() { return localize(L"연결을 종료하고 있어요…"); }
inline const wchar_t* preparing_text() { return localize(L"연결을 준비하고 있어요…"); }

}  // namespace pelmar::viewer_window
