#include "base/ui.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

// Shared, because a behaviour may destroy its own control while it runs.
using BehaviourHolder = std::shared_ptr<Behaviour>;

LRESULT CALLBACK run_behaviour(HWND control, UINT message, WPARAM wparam, LPARAM lparam,
                               UINT_PTR id, DWORD_PTR data) {
  auto* holder = reinterpret_cast<BehaviourHolder*>(data);
  std::optional<LRESULT> answer;
  if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(control, run_behaviour, id);
    delete holder;
  } else {
    const BehaviourHolder behaviour = *holder;
    ignore_failure([&] { answer = (*behaviour)(control, message, wparam, lparam); });
  }
  return answer ? *answer : DefSubclassProc(control, message, wparam, lparam);
}

}  // namespace

ByteSpan embedded_resource(int id) {
  const HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_RCDATA);
  const HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return {};
  return {static_cast<const std::uint8_t*>(data), SizeofResource(nullptr, resource)};
}

void set_font_on_children(HWND window, HFONT font) {
  const auto setFont = [](HWND child, LPARAM data) -> BOOL {
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(data), TRUE);
    return TRUE;
  };
  EnumChildWindows(window, setFont, reinterpret_cast<LPARAM>(font));
}

std::wstring window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(length, L'\0');
  text.resize(GetWindowTextW(window, text.data(), length + 1));
  return text;
}

void set_window_text_if_changed(HWND window, const std::wstring& text) {
  if (window_text(window) != text) SetWindowTextW(window, text.c_str());
}

void enable_keeping_keyboard(HWND control, bool enabled) {
  if (!enabled && GetFocus() == control) {
    const HWND window = GetAncestor(control, GA_ROOT);
    const HWND next = GetNextDlgTabItem(window, control, FALSE);
    SetFocus(next && next != control ? next : window);
  }
  EnableWindow(control, enabled);
}

IconHandle load_window_icon(int id, bool small, UINT dpi) {
  HICON icon = nullptr;
  const HRESULT result =
      LoadIconWithScaleDown(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                            GetSystemMetricsForDpi(small ? SM_CXSMICON : SM_CXICON, dpi),
                            GetSystemMetricsForDpi(small ? SM_CYSMICON : SM_CYICON, dpi), &icon);
  return IconHandle(SUCCEEDED(result) ? icon : nullptr);
}

void set_window_dpi_icons(HWND window, int id, IconHandle& big, IconHandle& small) {
  const UINT dpi = GetDpiForWindow(window);
  IconHandle newBig = load_window_icon(id, false, dpi);
  IconHandle newSmall = load_window_icon(id, true, dpi);
  if (!newBig || !newSmall) return;
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(newBig.get()));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(newSmall.get()));
  big = std::move(newBig);
  small = std::move(newSmall);
}

void restore_and_raise(HWND window) {
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

bool owns_foreground(HWND window) {
  return GetAncestor(GetForegroundWindow(), GA_ROOTOWNER) == window;
}

RECT client_rect(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return rect;
}

void move_to_suggested_place(HWND window, LPARAM lParam) {
  const RECT& place = *reinterpret_cast<const RECT*>(lParam);
  SetWindowPos(window, nullptr, place.left, place.top, place.right - place.left,
               place.bottom - place.top, SWP_NOACTIVATE | SWP_NOZORDER);
}

void keep_within_work_area(HWND window) {
  MONITORINFO monitor{.cbSize = sizeof(monitor)};
  RECT place;
  if (!GetWindowRect(window, &place) ||
      !GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
    return;
  }
  const RECT& area = monitor.rcWork;
  const LONG width = std::min(place.right - place.left, area.right - area.left);
  const LONG height = std::min(place.bottom - place.top, area.bottom - area.top);
  const LONG left = std::clamp(place.left, area.left, area.right - width);
  const LONG top = std::clamp(place.top, area.top, area.bottom - height);
  if (left != place.left || top != place.top || width != place.right - place.left ||
      height != place.bottom - place.top) {
    SetWindowPos(window, nullptr, left, top, width, height, SWP_NOACTIVATE | SWP_NOZORDER);
  }
}

LRESULT plain_static_colours(WPARAM deviceContext) {
  const auto context = reinterpret_cast<HDC>(deviceContext);
  SetBkMode(context, TRANSPARENT);
  SetTextColor(context, GetSysColor(COLOR_WINDOWTEXT));
  return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
}

RECT rect_within(HWND control, HWND ancestor) {
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, ancestor, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

int scroll_to_reveal(HWND control, HWND viewport, int margin) {
  const RECT rect = rect_within(control, viewport);
  if (rect.top < margin) return rect.top - margin;
  return std::max<int>(0, rect.bottom + margin - client_rect(viewport).bottom);
}

bool copy_text_to_clipboard(HWND owner, const std::wstring& text) {
  if (text.empty()) return false;
  Owned<HGLOBAL, GlobalFree> block(GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t)));
  auto* units = block ? static_cast<wchar_t*>(GlobalLock(block.get())) : nullptr;
  if (!units) return false;
  std::copy_n(text.c_str(), text.size() + 1, units);
  GlobalUnlock(block.get());

  if (!OpenClipboard(owner)) return false;
  const ScopeExit close([] { CloseClipboard(); });
  if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block.get())) return false;
  // The clipboard owns the block now.
  static_cast<void>(block.release());
  return true;
}

void add_behaviour(HWND control, Behaviour behaviour, const char* failure) {
  auto holder =
      std::make_unique<BehaviourHolder>(std::make_shared<Behaviour>(std::move(behaviour)));
  const auto address = reinterpret_cast<DWORD_PTR>(holder.get());
  require(SetWindowSubclass(control, run_behaviour, address, address), failure);
  // run_behaviour deletes it with the control.
  std::ignore = holder.release();
}

}  // namespace pelmar
