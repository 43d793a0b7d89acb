#include "control/relaunch.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "base/registry.h"
#include "control/host_launch.h"

namespace pelmar::control {
namespace {

constexpr const wchar_t* kUpdateRelaunch = L"UpdateRelaunch";
constexpr std::size_t kMaxStoredChars = 255;
constexpr DWORD kReadBufferBytes = 512;
constexpr std::uint32_t kMaxAttempts = 6;
constexpr std::uint64_t kFirstDelayMs = 2000;
constexpr std::uint64_t kMaxDelayMs = 30000;
constexpr std::uint64_t kCrashWindowMs = 600000;
constexpr std::uint32_t kMaxCrashRestarts = 5;
constexpr DWORD kRelaunchHidden = 3010;
constexpr DWORD kRelaunchShown = 3011;

int rank(HostLaunchMode mode) {
  switch (mode) {
    case HostLaunchMode::background:
      return 0;
    case HostLaunchMode::show:
      return 1;
    case HostLaunchMode::resume:
      return 2;
  }
  return 0;
}

bool valid_session(std::uint32_t session) { return session != 0 && session != kNoSession; }

// 1 to `maxDigits` decimal digits, nothing else.
std::optional<std::uint64_t> decimal(std::wstring_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

// When the entry was there: forgets the created time of a list that became empty, and saves.
void forget_entry(RelaunchList& list, std::uint32_t session) {
  if (list.entries.erase(session) == 0) return;
  if (list.entries.empty()) list.created = 0;
  save_relaunch_list(list);
}

}  // namespace

std::wstring format_relaunch_list(const RelaunchList& list) {
  if (list.entries.empty()) return {};
  std::wstring text = std::to_wstring(list.created) + L'|';
  for (const auto& [session, entry] : list.entries) {
    text +=
        std::to_wstring(session) + L':' + std::to_wstring(static_cast<unsigned>(entry.mode)) + L';';
  }
  return text;
}

RelaunchList parse_relaunch_list(const std::wstring& whole, std::uint64_t now) {
  const std::wstring_view text = whole;
  const std::size_t bar = text.find(L'|');
  if (text.empty() || bar == std::wstring_view::npos) return {};
  const std::optional<std::uint64_t> created = decimal(text.substr(0, bar), 12);
  if (!created || *created == 0 || *created > now ||
      now - *created > kRelaunchListLifetimeSeconds) {
    return {};
  }
  RelaunchList list;
  std::wstring_view rest = text.substr(bar + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find(L';');
    if (end == std::wstring_view::npos) return {};
    const std::wstring_view entry = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t colon = entry.find(L':');
    if (colon == std::wstring_view::npos) return {};
    const std::optional<std::uint64_t> session = decimal(entry.substr(0, colon), 10);
    const std::optional<std::uint64_t> mode = decimal(entry.substr(colon + 1), 10);
    if (!session || *session == 0 || *session >= kNoSession || !mode || *mode > 2) return {};
    const auto id = static_cast<std::uint32_t>(*session);
    const auto wanted = static_cast<HostLaunchMode>(*mode);
    const auto [place, inserted] = list.entries.try_emplace(id, RelaunchEntry{.mode = wanted});
    if (!inserted) place->second.mode = merged_mode(place->second.mode, wanted);
  }
  if (!list.entries.empty()) list.created = *created;
  return list;
}

HostLaunchMode merged_mode(HostLaunchMode stored, HostLaunchMode wanted) {
  return rank(wanted) > rank(stored) ? wanted : stored;
}

void add_relaunch_entry(RelaunchList& list, std::uint32_t session, HostLaunchMode mode,
                        std::uint64_t now) {
  if (!valid_session(session)) return;
  if (list.entries.empty()) list.created = now;
  const auto [place, inserted] = list.entries.try_emplace(session, RelaunchEntry{.mode = mode});
  if (!inserted) place->second.mode = merged_mode(place->second.mode, mode);
}

std::wstring read_control_value(const wchar_t* name) {
  return Registry::machine64(kControlKey).readString(name, kReadBufferBytes).value;
}

bool save_relaunch_list(const RelaunchList& list) {
  const std::wstring text = format_relaunch_list(list);
  if (text.size() > kMaxStoredChars) return false;
  // A failed write shows in the read-back.
  static_cast<void>(Registry::machine64(kControlKey).writeString(kUpdateRelaunch, text));
  return read_control_value(kUpdateRelaunch) == text;
}

void load_relaunch_list(ControlState& state) {
  const std::wstring stored = read_control_value(kUpdateRelaunch);
  state.relaunchList = parse_relaunch_list(stored, seconds_since_1601());
  if (!stored.empty() && state.relaunchList.entries.empty()) save_relaunch_list(state.relaunchList);
  if (!state.updateInProgress && !state.relaunchList.entries.empty() && !stop_requested() &&
      relaunch_tick(state.relaunchList, seconds_since_1601(), tick(), state)) {
    save_relaunch_list(state.relaunchList);
  }
}

void reap_service_hosts(ControlState& state) {
  RelaunchList& list = state.relaunchList;
  const std::vector<std::uint32_t> logoffs = LogoffQueue::instance().take();
  const std::set<std::uint32_t> loggedOff(logoffs.begin(), logoffs.end());
  for (const std::uint32_t session : loggedOff) forget_entry(list, session);

  for (auto host = state.hosts.begin(); host != state.hosts.end();) {
    if (WaitForSingleObject(host->process.get(), 0) != WAIT_OBJECT_0) {
      ++host;
      continue;
    }
    DWORD exitCode = 1;
    if (!GetExitCodeProcess(host->process.get(), &exitCode)) exitCode = 1;
    const std::uint32_t session = host->session;
    host->close();
    host = state.hosts.erase(host);

    if (exitCode == 0 || loggedOff.contains(session)) {
      forget_entry(list, session);
      continue;
    }
    HostLaunchMode mode = HostLaunchMode::background;
    const bool asked = exitCode == kRelaunchHidden || exitCode == kRelaunchShown;
    if (asked) {
      mode = exitCode == kRelaunchShown ? HostLaunchMode::show : HostLaunchMode::background;
      if (const auto update = state.updateModes.find(session); update != state.updateModes.end())
        mode = update->second;
    } else {
      CrashWindow& crashes = state.crashCounts[session];
      const std::uint64_t now = tick();
      if (now - crashes.start > kCrashWindowMs) {
        crashes.count = 0;
        crashes.start = now;
      }
      if (++crashes.count > kMaxCrashRestarts) continue;
    }
    if (state.updateInProgress || asked) {
      add_relaunch_entry(list, session, mode, seconds_since_1601());
      save_relaunch_list(list);
    } else if (!list.entries.contains(session) && session_has_user(session)) {
      if (std::optional<SessionHost> started =
              launch_service_host(session, HostLaunchMode::background, false)) {
        state.hosts.push_back(std::move(*started));
      }
    }
  }
}

bool relaunch_tick(RelaunchList& list, std::uint64_t now, std::uint64_t currentTick,
                   ControlState& state) {
  bool removed = false;
  for (auto item = list.entries.begin(); item != list.entries.end();) {
    auto& [session, entry] = *item;
    const auto host = std::ranges::find(state.hosts, session, &SessionHost::session);
    const bool found = host != state.hosts.end();
    const bool back = found && host->resumed &&
                      WaitForSingleObject(host->resumed.get(), 0) == WAIT_OBJECT_0 &&
                      WaitForSingleObject(host->process.get(), 0) == WAIT_TIMEOUT;
    const bool expired = now < list.created || now - list.created > kRelaunchListLifetimeSeconds;
    if (back || expired || (!found && entry.attempts >= kMaxAttempts)) {
      item = list.entries.erase(item);
      removed = true;
      continue;
    }
    if (!found && currentTick >= entry.nextAttempt) {
      entry.nextAttempt = currentTick + std::min(kFirstDelayMs << entry.attempts, kMaxDelayMs);
      ++entry.attempts;
      if (session_has_user(session)) start_session_host(state, session, entry.mode);
    }
    ++item;
  }
  if (list.entries.empty()) list.created = 0;
  return removed;
}

}  // namespace pelmar::control
