#include "shell/entry/command_line.h"

#include <gtest/gtest.h>

#include <ranges>

#include "base/unicode.h"

namespace pelmar::role {
namespace {

Role role_of(const std::wstring& text) {
  std::vector<std::wstring> words;
  for (const auto word : std::views::split(text, L' '))
    words.emplace_back(word.begin(), word.end());
  return choose(text, words);
}

TEST(CommandLine, ChoosesTheRoleAndChecksItsArguments) {
  const std::wstring id(36, L'a');
  const std::vector<std::pair<std::wstring, Role>> cases = {
      {L"", Ordinary{HostLaunchMode::show}},
      {L"--background", Ordinary{HostLaunchMode::background}},
      {L"--background now", Ordinary{HostLaunchMode::show}},
      {L"--resume-sharing", Ordinary{HostLaunchMode::resume}},
      {L"--smoke-test", SmokeTest{}},
      {L"--prepare-install", PrepareInstall{}},

      {L"--display-fit-watchdog 4294967295 name", DisplayFitWatchdog{4294967295, L"name"}},
      {L"--display-fit-watchdog 4294967297 name", Rejected{}},
      {L"--display-fit-watchdog 0 name", Rejected{}},
      {L"--display-fit-watchdog 12abc name", Rejected{}},
      {L"--display-fit-watchdog +12 name", Rejected{}},
      {L"--display-fit-watchdog \t12 name", Rejected{}},
      {L"--display-fit-watchdog 7 name more", Rejected{}},

      {L"--update-helper " + id + L" 12 1", UpdateHelper{std::string(36, 'a'), 12, true}},
      {L"--update-helper " + id.substr(1) + L" 12 1", Rejected{}},
      {L"--update-helper é" + id.substr(1) + L" 12 1", Rejected{}},
      {L"--update-helper " + id + L" 00000000012 1", Rejected{}},
      {L"--update-helper " + id + L" 12x 1", Rejected{}},
      {L"--update-helper " + id + L" 12 2", Rejected{}},

      {L"--logon-screen 40", LogonScreen{40}},
      {L"--logon-screen", Rejected{}},
      {L"--logon-screens 40", Rejected{}},

      {L"--service-host 4 8 resume 12", ServiceHost{4, 8, HostLaunchMode::resume, 12}},
      {L"--service-host 4 8 background", ServiceHost{4, 8, HostLaunchMode::background}},
      {L"--service-host 4 8 sideways", ServiceHost{4, 8, HostLaunchMode::show}},
      {L"--service-host 4 8", Rejected{}},
      {L"--service-host 4 eight show", Rejected{}},
      {L"--service-host 4 8 show 0", Rejected{}},
      {L"--service-host 4 8 show 12 16", Rejected{}},
  };
  for (const auto& [text, role] : cases) EXPECT_TRUE(role_of(text) == role) << wide_to_utf8(text);
}

}  // namespace
}  // namespace pelmar::role
