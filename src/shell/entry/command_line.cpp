#include "shell/entry/command_line.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace pelmar::role {
namespace {

using Arguments = std::span<const std::wstring>;

constexpr std::size_t kUpdateIdLength = 36;
constexpr std::size_t kMaxProcessIdDigits = 10;

// 0, which no handle or process has, stands for a text that is no number.
std::uint64_t number(const std::wstring& text) {
  try {
    return std::stoull(text);
  } catch (const std::logic_error&) {
    return 0;
  }
}

std::uint32_t process_id(const std::wstring& text) {
  const std::uint64_t id = number(text);
  return id <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(id) : 0;
}

// Only digits: no blank, sign or trailing text.
std::uint32_t decimal_process_id(const std::wstring& text) {
  const bool digits = !text.empty() && text.size() <= kMaxProcessIdDigits &&
                      text.find_first_not_of(L"0123456789") == std::wstring::npos;
  return digits ? process_id(text) : 0;
}

Role watchdog(Arguments words) {
  if (words.size() != 3 || words[0] != L"--display-fit-watchdog") return Rejected{};
  const std::uint32_t id = decimal_process_id(words[1]);
  return id ? Role(DisplayFitWatchdog{id, words[2]}) : Rejected{};
}

Role update_helper(Arguments words) {
  if (words.size() != 4 || words[0] != L"--update-helper") return Rejected{};
  const std::wstring& update = words[1];
  const std::wstring& process = words[2];
  const bool wellFormed = update.size() == kUpdateIdLength &&
                          std::ranges::all_of(update, [](wchar_t c) { return c <= 0x7F; }) &&
                          decimal_process_id(process) != 0 &&
                          (words[3] == L"0" || words[3] == L"1");
  if (!wellFormed) return Rejected{};
  return UpdateHelper{{update.begin(), update.end()}, process_id(process), words[3] == L"1"};
}

Role logon_screen(Arguments words) {
  if (words.size() != 2 || words[0] != L"--logon-screen") return Rejected{};
  const HandleValue quit = number(words[1]);
  return quit ? Role(LogonScreen{quit}) : Rejected{};
}

Role service_host(Arguments words) {
  if ((words.size() != 4 && words.size() != 5) || words[0] != L"--service-host") return Rejected{};
  ServiceHost host{number(words[1]), number(words[2]), HostLaunchMode::show};
  if (words[3] == L"background") host.mode = HostLaunchMode::background;
  if (words[3] == L"resume") host.mode = HostLaunchMode::resume;
  if (words.size() == 5) host.resumedEvent = number(words[4]);
  const bool complete =
      host.quitEvent && host.showEvent && (words.size() == 4 || host.resumedEvent);
  return complete ? Role(host) : Rejected{};
}

}  // namespace

Role choose(std::wstring_view text, Arguments arguments) {
  if (text.starts_with(L"--display-fit-watchdog ")) return watchdog(arguments);
  if (text.starts_with(L"--update-helper ")) return update_helper(arguments);
  if (text.starts_with(L"--logon-screen")) return logon_screen(arguments);
  if (text.starts_with(L"--service-host")) return service_host(arguments);
  if (text == L"--prepare-install") return PrepareInstall{};
  if (text == L"--smoke-test") return SmokeTest{};
  if (text == L"--background") return Ordinary{HostLaunchMode::background};
  if (text == L"--resume-sharing") return Ordinary{HostLaunchMode::resume};
  return Ordinary{HostLaunchMode::show};
}

}  // namespace pelmar::role
