#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/handles.h"

// What every window of the application needs.
namespace pelmar {

// A resource of type RCDATA in the running program. Empty when it is missing.
ByteSpan embedded_resource(int id);

void set_font_on_children(HWND window, HFONT font);

std::wstring window_text(HWND window);
// Setting a text repaints, which makes a label that is refreshed on a timer flicker.
void set_window_text_if_changed(HWND window, const std::wstring& text);
// Hands the focus on first: once the focused control is disabled, not even Tab works any more.
void enable_keeping_keyboard(HWND control, bool enabled);

inline bool is_checked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }
inline void set_checked(HWND box, bool on) {
  SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The program's icon resource `id` in the size of a window's big or small icon at `dpi`. Empty
// when it cannot be loaded.
IconHandle load_window_icon(int id, bool small, UINT dpi);
// Gives the window its big and small icon of resource `id` at its DPI, kept in `big` and `small`;
// the pair in use stays when the new one cannot be loaded.
void set_window_dpi_icons(HWND window, int id, IconHandle& big, IconHandle& small);

void restore_and_raise(HWND window);
// Whether the user works in the window or in a dialog that it owns.
bool owns_foreground(HWND window);
RECT client_rect(HWND window);
// WM_DPICHANGED: moves the window to the place that Windows suggests, given in `lParam`.
void move_to_suggested_place(HWND window, LPARAM lParam);
// Shrinks and moves a window that reaches past the work area of its monitor back inside it.
void keep_within_work_area(HWND window);
// WM_CTLCOLORSTATIC: static text drawn in the window colours, on a see-through background.
LRESULT plain_static_colours(WPARAM deviceContext);
// The control's rectangle in the client coordinates of `ancestor`.
RECT rect_within(HWND control, HWND ancestor);
// By how many pixels a viewport must scroll down to show `control` with a margin around it.
int scroll_to_reveal(HWND control, HWND viewport, int margin);

// False for an empty text, which leaves the clipboard alone.
bool copy_text_to_clipboard(HWND owner, const std::wstring& text);

// Sees a control's messages first. An empty answer passes the message on.
using Behaviour = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;
// The behaviour lives as long as the control. Throws a runtime error with the text `failure`.
void add_behaviour(HWND control, Behaviour behaviour, const char* failure);

}  // namespace pelmar
