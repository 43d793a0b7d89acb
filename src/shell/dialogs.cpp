#include "shell/dialogs.h"

#include <commctrl.h>
#include <shobjidl.h>

#include <array>

#include "base/check.h"
#include "base/com.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"

namespace pelmar {

QuitAnswer confirmQuit(HWND owner, bool hasTrayIcon) {
  const std::array<TASKDIALOG_BUTTON, 3> buttons{{
      {static_cast<int>(QuitAnswer::keepRunning),
       hasTrayIcon ? localize(L"트레이에서 계속 실행") : localize(L"최소화하고 계속 실행")},
      {static_cast<int>(QuitAnswer::quit), localize(L"펠마르 종료")},
      {static_cast<int>(QuitAnswer::cancel), localize(L"취소")},
  }};
  const TASKDIALOGCONFIG dialog{
      .cbSize = sizeof dialog,
      .hwndParent = owner,
      .dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS |
                 TDF_POSITION_RELATIVE_TO_WINDOW | (ui_reads_right_to_left() ? TDF_RTL_LAYOUT : 0),
      .pszWindowTitle = L"Pelmar",
      .pszMainInstruction = localize(L"펠마르을 종료할까요?"),
      .pszContent = localize(
          L"백그라운드에서 실행하면 원격 연결을 유지해요. 종료하면 이 PC의 원격 연결과 접속 대기가 끝나요."),
      .cButtons = static_cast<UINT>(buttons.size()),
      .pButtons = buttons.data(),
      .nDefaultButton = static_cast<int>(QuitAnswer::keepRunning),
  };
  int pressed = IDCANCEL;
  if (FAILED(TaskDialogIndirect(&dialog, &pressed, nullptr, nullptr))) return QuitAnswer::cancel;
  return static_cast<QuitAnswer>(pressed);
}

bool confirm(HWND owner, const wchar_t* title, const std::wstring& question, UINT icon) {
  return MessageBoxW(owner, question.c_str(), title,
                     MB_YESNO | MB_DEFBUTTON2 | icon | ui_message_box_style()) == IDYES;
}

std::optional<std::wstring> pick_folder(HWND owner, const wchar_t* title) {
  ComPtr<IFileOpenDialog> dialog;
  check_hr(
      CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)),
      "Shared folder dialog");
  FILEOPENDIALOGOPTIONS options = 0;
  check_hr(dialog->GetOptions(&options), "Shared folder options");
  check_hr(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR |
                              FOS_PATHMUSTEXIST),
           "Shared folder options");
  dialog->SetTitle(title);

  const HRESULT shown = dialog->Show(owner);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
  check_hr(shown, "Shared folder selection");
  ComPtr<IShellItem> item;
  check_hr(dialog->GetResult(&item), "Shared folder selection");
  ComMemory<wchar_t*> path;
  check_hr(item->GetDisplayName(SIGDN_FILESYSPATH, path.put()), "Shared folder path");
  return path.get();
}

}  // namespace pelmar
