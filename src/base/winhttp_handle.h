#pragma once

#include <windows.h>

#include <winhttp.h>

#include "base/handles.h"

namespace pelmar {

inline void close_winhttp_handle(HINTERNET handle) { WinHttpCloseHandle(handle); }

// A WinHTTP session, connection, request or WebSocket.
using WinHttpHandle = Owned<HINTERNET, close_winhttp_handle>;

}  // namespace pelmar
