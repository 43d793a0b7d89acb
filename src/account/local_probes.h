#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

// What the account thread asks of this PC.
namespace pelmar {

struct ConsoleSessionIdentity {
  std::uint32_t sessionId = 0;
  std::uint64_t logonId = 0;
  bool locked = false;
  // In FILETIME ticks.
  std::int64_t logonTime = 0;
};

// This process's session, when it is the one at the physical screen and somebody is signed in.
std::optional<ConsoleSessionIdentity> console_session_identity();
bool console_session_locked();
// This process's session is the console's and unlocked; in the sign-in screen's instance, which
// has no user, its desktop is the input one.
bool console_session_interactive();

// Unlocked, and showing the user's own desktop.
bool local_desktop_usable();

// Asks a screen saver that wants no password to close. True when the request was posted.
bool dismiss_screen_saver(const std::stop_token& stop);

// Whether some hardware adapter decodes HEVC Main.
bool hevc_decode_available();
// The same, asked on a thread of its own, so that a caller can do something else meanwhile.
std::future<bool> probe_hevc_decode();

std::string computer_name();

}  // namespace pelmar
