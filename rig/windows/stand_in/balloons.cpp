// Balloon notifications of the notification area, which Wine's taskbar accepts and never shows.
// The call goes to Wine as it is; a balloon that Windows would show is reported instead, as event
// "balloon" {title, text, flags}. As the NOTIFYICONDATAW page has it: NIF_INFO on NIM_ADD or
// NIM_MODIFY shows a balloon, an empty szInfo removes it, and the icon must be one that the
// taskbar has, so only a call that succeeded counts. The title and the text are kept to their
// buffers of 64 and 256 characters, terminator included; a text without its terminator is refused.
// https://learn.microsoft.com/windows/win32/api/shellapi/ns-shellapi-notifyicondataw
#include <windows.h>

#include <shellapi.h>

#include <cwchar>

#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace stand_in {
namespace {

template <std::size_t Size>
bool terminated(const wchar_t (&buffer)[Size]) {
  return std::wmemchr(buffer, L'\0', Size) != nullptr;
}

BOOL WINAPI notify_icon(DWORD message, NOTIFYICONDATAW* data) {
  const bool balloon = data && (message == NIM_ADD || message == NIM_MODIFY) &&
                       data->cbSize >= sizeof(NOTIFYICONDATAW) && (data->uFlags & NIF_INFO);
  if (balloon && (!terminated(data->szInfo) || !terminated(data->szInfoTitle))) {
    return refuse(FALSE, "A balloon whose text or title fills its buffer without an end");
  }
  const BOOL done = WINE_FUNCTION("shell32.dll", Shell_NotifyIconW)(message, data);
  if (done && balloon && data->szInfo[0] != L'\0') {
    report("balloon", {{"title", wide_to_utf8(data->szInfoTitle)},
                       {"text", wide_to_utf8(data->szInfo)},
                       {"flags", data->dwInfoFlags}});
  }
  return done;
}

void install() { replace_import("Shell_NotifyIconW", notify_icon); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
