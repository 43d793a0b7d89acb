#pragma once

#include <cstdint>

#include "i18n/localize.h"

// What the viewer window's own files share, and nothing else includes.
namespace pelmar::viewer_window {

// The window passes itself to its input under this tag.
constexpr std::uint64_t kOwnerTag = 1;
constexpr int kMaxPasswordCharacters = 256;

inline const wchar_t* ending_text() { return localize(L"연결을 종료하고 있어요…"); }
inline const wchar_t* preparing_text() { return localize(L"연결을 준비하고 있어요…"); }

}  // namespace pelmar::viewer_window
