#include "shell/tray_icon.h"

#include <commctrl.h>
#include <shellapi.h>

#include "base/ui.h"
#include "i18n/localize.h"
#include "shell/resources.h"

namespace pelmar {
namespace {

NOTIFYICONDATAW icon_data(HWND window, UINT flags) {
  return {.cbSize = sizeof(NOTIFYICONDATAW), .hWnd = window, .uID = 1, .uFlags = flags};
}

template <std::size_t Size>
void copy_cut(wchar_t (&buffer)[Size], std::wstring_view text) {
  buffer[text.copy(buffer, Size - 1)] = L'\0';
}

MenuHandle trayMenu(const PageState& state, HWND allowControlBox) {
  MenuHandle menu(CreatePopupMenu());
  if (!menu) return menu;
  const auto add = [&](Command id, const wchar_t* text, bool enabled = true, bool checked = false) {
    AppendMenuW(menu.get(), MF_STRING | (enabled ? 0 : MF_GRAYED) | (checked ? MF_CHECKED : 0),
                static_cast<UINT_PTR>(id), text);
  };
  const AccountStatus& account = state.account;
  add(Command::trayOpen, localize(L"펠마르 열기"));
  add(Command::traySharing,
      account.sharing ? localize(L"원격 접속 끄기") : localize(L"원격 접속 켜기"),
      state.accountIdle() && account.signedIn);
  add(Command::trayCodeSharing,
      account.codeSharing ? localize(L"코드 연결 끄기") : localize(L"코드 연결 켜기"),
      state.accountIdle());
  AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
  add(Command::trayAllowControl, localize(L"원격 제어 허용"), IsWindowEnabled(allowControlBox),
      is_checked(allowControlBox));
  add(Command::traySettings, localize(L"설정…"));
  add(Command::trayAccount, localize(L"계정…"));
  AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
  add(Command::trayQuit, localize(L"펠마르 종료"));
  return menu;
}

}  // namespace

void WindowIcons::updateDpiIcons() { set_window_dpi_icons(window_, PELMAR_ICON, big_, small_); }

HICON WindowIcons::smallIcon() const {
  return small_ ? small_.get()
                : LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(PELMAR_ICON));
}

void TrayIcon::updateTrayIcon() {
  NOTIFYICONDATAW data = icon_data(window_, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  data.uCallbackMessage = kMessage;
  data.hIcon = icons_.smallIcon();
  copy_cut(data.szTip, localize(L"Pelmar — 원격 접속"));
  if (Shell_NotifyIconW(trayIconAdded_ ? NIM_MODIFY : NIM_ADD, &data)) trayIconAdded_ = true;
}

void TrayIcon::addAgain() {
  // The message also comes when only the taskbar's DPI changed; adding twice would then fail.
  remove();
  updateTrayIcon();
}

void TrayIcon::remove() {
  if (!std::exchange(trayIconAdded_, false)) return;
  NOTIFYICONDATAW data = icon_data(window_, 0);
  Shell_NotifyIconW(NIM_DELETE, &data);
}

void TrayIcon::showTrayBalloon(const std::wstring& title, const std::wstring& text) {
  if (!trayIconAdded_) updateTrayIcon();
  if (!trayIconAdded_) return;
  NOTIFYICONDATAW data = icon_data(window_, NIF_INFO);
  data.dwInfoFlags = NIIF_INFO;
  copy_cut(data.szInfoTitle, title);
  copy_cut(data.szInfo, text);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::showMenu(const PageState& state, HWND allowControlBox) const {
  POINT cursor{};
  GetCursorPos(&cursor);
  const MenuHandle menu = trayMenu(state, allowControlBox);
  if (!menu) return;
  // Without the foreground, and the WM_NULL afterwards, a click elsewhere would not close the menu.
  SetForegroundWindow(window_);
  const int chosen = TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x, cursor.y,
                                    0, window_, nullptr);
  if (chosen != 0) SendMessageW(window_, WM_COMMAND, chosen, 0);
  PostMessageW(window_, WM_NULL, 0, 0);
}

}  // namespace pelmar
