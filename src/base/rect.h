#pragma once

#include <windows.h>

namespace pelmar {

constexpr int width_of(const RECT& rect) { return rect.right - rect.left; }
constexpr int height_of(const RECT& rect) { return rect.bottom - rect.top; }

constexpr bool same_rect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace pelmar
