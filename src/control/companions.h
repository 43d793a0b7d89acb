#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/handles.h"

// The two processes that follow the console session: the desktop agent while somebody is signed
// in there, and the logon-screen instance while nobody is and the lock-screen relay is enrolled.
namespace pelmar::control {

struct LogonScreenHost {
  Handle process;
  Handle quit;
  std::uint32_t session = 0;
};

// When a slot's process was last started and when it may be started again; ticks in ms.
struct SlotTiming {
  std::uint64_t lastLaunch = 0;
  std::uint32_t failures = 0;
  std::uint64_t nextLaunch = 0;
};

// Back-off of a slot: base × 2^failures ms, at most `cap`.
struct Backoff {
  std::uint64_t baseMs;
  std::uint64_t capMs;
};
constexpr Backoff kLogonScreenBackoff{1000, 60000};
constexpr Backoff kAgentBackoff{500, 30000};

// A process of the slot ended: one that lived a minute or less counts as one more failure.
void note_ended(SlotTiming& timing, std::uint64_t now, Backoff backoff);
// A start that did not happen: one more failure.
void note_failed_start(SlotTiming& timing, std::uint64_t now, Backoff backoff);

// Told when a step of ending the companions is over, with the longest that the next may take.
using StopStep = std::function<void(std::chrono::milliseconds nextStep)>;

bool logon_screen_host_wanted(std::uint32_t session);
std::optional<LogonScreenHost> launch_logon_screen_host(std::uint32_t session);
// Gives the instance 5 s to leave after its quit event, and then ends it.
void stop_logon_screen_host(LogonScreenHost& host, const StopStep& stepDone = {});
Handle launch_desktop_agent(std::uint32_t session);

std::wstring logon_screen_arguments(std::uint64_t quit);

// The supervision loop's two slots. Only the loop's thread uses them.
class Companions {
 public:
  // One pass: `console` is the active console session and `hasUser` whether it has a user.
  void step(std::uint32_t console, bool hasUser);
  // What the loop waits on besides its events: the agent's process, then the instance's.
  std::vector<HANDLE> processes() const;
  // A session changed: both may be started again at once.
  void wake();
  // Ends both, each step bounded, telling `stepDone` as each one is over.
  void stopAll(const StopStep& stepDone);

 private:
  void stepLogonScreen(std::uint32_t console, bool wanted, std::uint64_t now);
  void stepAgent(std::uint32_t console, bool hasUser, std::uint64_t now);
  void endAgent(const StopStep& stepDone = {});

  std::optional<LogonScreenHost> logonScreen_;
  SlotTiming logonTiming_;
  Handle agent_;
  std::uint32_t agentSession_ = 0;
  SlotTiming agentTiming_;
};

}  // namespace pelmar::control
