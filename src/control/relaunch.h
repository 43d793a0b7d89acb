#pragma once

#include <cstdint>
#include <string>

#include "control/control_state.h"

// Which service hosts come back, and when. Everything here runs with the state mutex held.
namespace pelmar::control {

// A list lives at most this long after its first entry came.
constexpr std::uint64_t kRelaunchListLifetimeSeconds = 1800;

// "created|session:mode;session:mode;", empty for an empty list.
std::wstring format_relaunch_list(const RelaunchList& list);
// Anything damaged, future-dated or stale gives an empty list, never a part of one.
RelaunchList parse_relaunch_list(const std::wstring& text, std::uint64_t now);

// `resume` outranks `show`, which outranks `background`.
HostLaunchMode merged_mode(HostLaunchMode stored, HostLaunchMode wanted);
void add_relaunch_entry(RelaunchList& list, std::uint32_t session, HostLaunchMode mode,
                        std::uint64_t now);

// The value "UpdateRelaunch"; empty when missing, too long or unreadable.
std::wstring read_control_value(const wchar_t* name);
// Whether what is stored now reads back as the list.
bool save_relaunch_list(const RelaunchList& list);
void load_relaunch_list(ControlState& state);

// Forgets logged-off sessions and decides what becomes of every host that has ended.
void reap_service_hosts(ControlState& state);
// Whether an entry was removed.
bool relaunch_tick(RelaunchList& list, std::uint64_t now, std::uint64_t currentTick,
                   ControlState& state);

}  // namespace pelmar::control
