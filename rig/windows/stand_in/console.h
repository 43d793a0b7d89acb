#pragma once

#include <windows.h>

#include <optional>

// Which session each process and token belongs to (console.cpp).
namespace stand_in {

// The session of a process: the one it was started into, 0 for a service, else the console's
// when it was first asked about.
DWORD session_of_process(DWORD process);
// A process that CreateProcessAsUserW started, still suspended; `user` when it runs as the
// session's user, whom a logoff ends.
void place_process(HANDLE process, DWORD session, bool user);

// Whether the physical console is attached to this process's session; while it is being attached
// or detached it belongs to none.
bool owns_console();

// The session that a token names, when the stand-in knows it.
std::optional<DWORD> token_session(HANDLE token);
void set_token_session(HANDLE token, DWORD session);
void forget_token(HANDLE token);

}  // namespace stand_in
