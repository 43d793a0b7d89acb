#pragma once

#include <windows.h>

#include <optional>
#include <string>

// The modal dialogs. Each runs a message loop, during which anything may happen to its owner.
namespace pelmar {

enum class QuitAnswer { keepRunning = 1, quit = 6, cancel = IDCANCEL };

QuitAnswer confirmQuit(HWND owner, bool hasTrayIcon);
// Yes or no, with no as the default. `icon` is an MB_ICON value.
bool confirm(HWND owner, const wchar_t* title, const std::wstring& question, UINT icon);
// Empty when the user cancels. Throws WindowsOperationError.
std::optional<std::wstring> pick_folder(HWND owner, const wchar_t* title);
}  // namespace pelmar
