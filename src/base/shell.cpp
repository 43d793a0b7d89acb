#include "base/shell.h"

#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include "base/check.h"
#include "base/com.h"
#include "base/integrity.h"

namespace pelmar {
namespace {

constexpr const char* kStep = "Open through the desktop shell";

// The automation object of the Explorer that shows the desktop, which runs at the user's level.
ComPtr<IShellDispatch2> desktop_shell() {
  ComPtr<IShellWindows> windows;
  check_hr(
      CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&windows)),
      kStep);
  VARIANT anywhere{};
  long handle = 0;
  ComPtr<IDispatch> desktop;
  check_hr(windows->FindWindowSW(&anywhere, &anywhere, SWC_DESKTOP, &handle, SWFO_NEEDDISPATCH,
                                 &desktop),
           kStep);
  require(desktop != nullptr, kStep);

  ComPtr<IServiceProvider> services;
  ComPtr<IShellBrowser> browser;
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  ComPtr<IShellFolderViewDual> folderView;
  ComPtr<IDispatch> application;
  ComPtr<IShellDispatch2> shell;
  check_hr(desktop.As(&services), kStep);
  check_hr(services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(&browser)), kStep);
  check_hr(browser->QueryActiveShellView(&view), kStep);
  check_hr(view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background)), kStep);
  check_hr(background.As(&folderView), kStep);
  check_hr(folderView->get_Application(&application), kStep);
  check_hr(application.As(&shell), kStep);
  return shell;
}

void open_through_desktop_shell(const std::wstring& target) {
  const ComPtr<IShellDispatch2> shell = desktop_shell();
  const Owned<BSTR, SysFreeString> file(SysAllocString(target.c_str()));
  const Owned<BSTR, SysFreeString> open(SysAllocString(L"open"));
  require(file && open, kStep);
  VARIANT verb{};
  verb.vt = VT_BSTR;
  verb.bstrVal = open.get();
  VARIANT show{};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  AllowSetForegroundWindow(ASFW_ANY);
  check_hr(shell->ShellExecute(file.get(), VARIANT{}, VARIANT{}, verb, show), kStep);
}

}  // namespace

bool shell_open(HWND owner, const std::wstring& target) {
  if (target.empty()) return false;
  if (runs_at_high_integrity()) return ignore_failure([&] { open_through_desktop_shell(target); });
  constexpr INT_PTR kLastErrorCode = 32;
  return reinterpret_cast<INT_PTR>(ShellExecuteW(owner, L"open", target.c_str(), nullptr, nullptr,
                                                 SW_SHOWNORMAL)) > kLastErrorCode;
}

}  // namespace pelmar
