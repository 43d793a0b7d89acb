#include "control/relaunch.h"

#include "base/registry.h"
#include "base/testing.h"

namespace pelmar::control {
namespace {

constexpr std::uint64_t kNow = 13'400'000'000;

std::wstring at(std::uint64_t created, const std::wstring& entries) {
  return std::to_wstring(created) + L'|' + entries;
}

// Session to mode, as the list holds them.
std::map<std::uint32_t, HostLaunchMode> modes(const RelaunchList& list) {
  std::map<std::uint32_t, HostLaunchMode> result;
  for (const auto& [session, entry] : list.entries) result[session] = entry.mode;
  return result;
}

TEST(RelaunchList, TextThatIsDamagedStaleOrFromTheFutureGivesAnEmptyList) {
  const std::wstring rejected[] = {
      L"",
      L"no bar",
      at(kNow, L""),
      at(kNow, L"1:2;3:1"),
      at(kNow, L"0:1;"),
      at(kNow, L"1:3;"),
      at(kNow, L"4294967295:1;"),
      at(kNow, L"1:;"),
      at(kNow, L":1;"),
      at(kNow, L"1;"),
      at(kNow, L";"),
      at(kNow, L"+1:1;"),
      at(kNow, L"12345678901:1;"),
      at(kNow - 1801, L"1:1;"),
      at(kNow + 1, L"1:1;"),
      at(0, L"1:1;"),
      L"1234567890123|1:1;",
      L"|1:1;",
  };
  for (const std::wstring& text : rejected) {
    const RelaunchList list = parse_relaunch_list(text, kNow);
    EXPECT_TRUE(list.entries.empty()) << text;
    EXPECT_EQ(list.created, 0u) << text;
  }
}

TEST(RelaunchList, ReadsWhatItWritesAndMergesRepeatedSessions) {
  const RelaunchList list = parse_relaunch_list(at(kNow - 1800, L"3:1;1:2;"), kNow);
  EXPECT_EQ(list.created, kNow - 1800);
  EXPECT_EQ(modes(list), (std::map<std::uint32_t, HostLaunchMode>{
                             {1, HostLaunchMode::resume}, {3, HostLaunchMode::background}}));
  EXPECT_EQ(format_relaunch_list(list), at(kNow - 1800, L"1:2;3:1;"));
  EXPECT_EQ(format_relaunch_list({}), L"");

  const std::pair<const wchar_t*, HostLaunchMode> merges[] = {
      {L"5:1;5:2;", HostLaunchMode::resume},
      {L"5:2;5:0;", HostLaunchMode::resume},
      {L"5:0;5:1;", HostLaunchMode::show},
      {L"5:1;5:0;", HostLaunchMode::show},
  };
  for (const auto& [entries, mode] : merges)
    EXPECT_EQ(parse_relaunch_list(at(kNow, entries), kNow).entries.at(5).mode, mode) << entries;
}

TEST(RelaunchList, AddingIgnoresSessionsThatAreNoneAndDatesTheFirstEntry) {
  RelaunchList list;
  add_relaunch_entry(list, 0, HostLaunchMode::show, kNow);
  add_relaunch_entry(list, kNoSession, HostLaunchMode::show, kNow);
  EXPECT_TRUE(list.entries.empty());
  add_relaunch_entry(list, 2, HostLaunchMode::resume, kNow);
  add_relaunch_entry(list, 2, HostLaunchMode::show, kNow + 5);
  EXPECT_EQ(list.created, kNow);
  EXPECT_EQ(list.entries.at(2).mode, HostLaunchMode::resume);
}

class StoredRelaunchList : public testing::Test {
 protected:
  void SetUp() override { static_cast<void>(key.removeValue(L"UpdateRelaunch")); }
  const Registry key = Registry::machine64(kControlKey);
};

TEST_F(StoredRelaunchList, IsSavedAsTextAndALongOneStaysInMemory) {
  RelaunchList list;
  add_relaunch_entry(list, 7, HostLaunchMode::show, kNow);
  EXPECT_TRUE(save_relaunch_list(list));
  EXPECT_EQ(read_control_value(L"UpdateRelaunch"), at(kNow, L"7:0;"));

  for (std::uint32_t session = 1'000'000'000; list.entries.size() < 30; ++session)
    add_relaunch_entry(list, session, HostLaunchMode::show, kNow);
  EXPECT_FALSE(save_relaunch_list(list));
  EXPECT_EQ(read_control_value(L"UpdateRelaunch"), at(kNow, L"7:0;"));
}

TEST_F(StoredRelaunchList, ADamagedValueIsEmptiedAtStart) {
  ASSERT_EQ(key.writeString(L"UpdateRelaunch", L"12|1:2"), ERROR_SUCCESS);
  ControlState state;
  load_relaunch_list(state);
  EXPECT_TRUE(state.relaunchList.entries.empty());
  EXPECT_EQ(key.readString(L"UpdateRelaunch").value, L"");
}

// A host that has ended with the given code, as the reap finds it.
SessionHost ended_host(std::uint32_t session, DWORD exitCode) {
  std::wstring command = L"cmd.exe /c exit " + std::to_wstring(exitCode);
  STARTUPINFOW startup{.cb = sizeof startup};
  PROCESS_INFORMATION process{};
  EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &process));
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  SessionHost host{.session = session};
  host.process.reset(process.hProcess);
  host.quit.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  host.show.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return host;
}

TEST_F(StoredRelaunchList, TheReapRecordsAskedRelaunchesAndForgetsCleanExits) {
  ControlState state;
  state.updateModes[3] = HostLaunchMode::resume;
  state.hosts.push_back(ended_host(2, 3011));
  state.hosts.push_back(ended_host(3, 3010));
  state.hosts.push_back(ended_host(4, 3010));
  reap_service_hosts(state);
  EXPECT_TRUE(state.hosts.empty());
  EXPECT_EQ(modes(state.relaunchList),
            (std::map<std::uint32_t, HostLaunchMode>{{2, HostLaunchMode::show},
                                                     {3, HostLaunchMode::resume},
                                                     {4, HostLaunchMode::background}}));
  EXPECT_TRUE(read_control_value(L"UpdateRelaunch").ends_with(L"|2:0;3:2;4:1;"));

  state.hosts.push_back(ended_host(2, 0));
  LogoffQueue::instance().add(3);
  reap_service_hosts(state);
  EXPECT_EQ(modes(state.relaunchList),
            (std::map<std::uint32_t, HostLaunchMode>{{4, HostLaunchMode::background}}));
  EXPECT_TRUE(read_control_value(L"UpdateRelaunch").ends_with(L"|4:1;"));
}

TEST_F(StoredRelaunchList, CrashesCountInATenMinuteWindowAndWaitForAnUpdate) {
  ControlState state;
  for (int crash = 0; crash < 6; ++crash) state.hosts.push_back(ended_host(5, 1));
  reap_service_hosts(state);
  EXPECT_EQ(state.crashCounts.at(5).count, 6u);
  EXPECT_TRUE(state.relaunchList.entries.empty());

  state.updateInProgress = true;
  state.hosts.push_back(ended_host(6, 0xC0000005));
  reap_service_hosts(state);
  EXPECT_EQ(modes(state.relaunchList),
            (std::map<std::uint32_t, HostLaunchMode>{{6, HostLaunchMode::background}}));
}

TEST(RelaunchTick, BacksOffAndGivesUpAfterSixAttemptsOrWhenTheListIsOld) {
  ControlState state;
  RelaunchList list;
  // Session 9 has nobody signed in, so no attempt starts a host.
  add_relaunch_entry(list, 9, HostLaunchMode::show, kNow);
  std::uint64_t now = 1'000'000;
  const std::uint64_t delays[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (const std::uint64_t delay : delays) {
    EXPECT_FALSE(relaunch_tick(list, kNow, now, state));
    EXPECT_EQ(list.entries.at(9).nextAttempt, now + delay);
    // The sixth attempt is the last: the next pass removes the entry whatever the time.
    if (list.entries.at(9).attempts < 6) {
      EXPECT_FALSE(relaunch_tick(list, kNow, now + delay - 1, state));
      EXPECT_EQ(list.entries.at(9).nextAttempt, now + delay);
    }
    now += delay;
  }
  EXPECT_EQ(list.entries.at(9).attempts, 6u);
  EXPECT_TRUE(relaunch_tick(list, kNow, now - 1, state));
  EXPECT_TRUE(list.entries.empty());
  EXPECT_EQ(list.created, 0u);

  add_relaunch_entry(list, 9, HostLaunchMode::show, kNow);
  EXPECT_FALSE(relaunch_tick(list, kNow + 1800, now, state));
  EXPECT_TRUE(relaunch_tick(list, kNow + 1801, now, state));
  add_relaunch_entry(list, 9, HostLaunchMode::show, kNow);
  EXPECT_TRUE(relaunch_tick(list, kNow - 1, now, state));
}

}  // namespace
}  // namespace pelmar::control
