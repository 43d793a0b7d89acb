#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/host_control.h"

// One program plays several roles. This decides which, from the command line alone.
namespace pelmar::role {

// The value of an inherited handle. Never 0.
using HandleValue = std::uint64_t;

// A role was named, but its arguments are wrong.
struct Rejected {
  bool operator==(const Rejected&) const = default;
};

struct DisplayFitWatchdog {
  bool operator==(const DisplayFitWatchdog&) const = default;
  std::uint32_t processId;
  std::wstring name;
};

struct UpdateHelper {
  bool operator==(const UpdateHelper&) const = default;
  std::string updateId;
  std::uint32_t processId;
  bool resume;
};

struct LogonScreen {
  bool operator==(const LogonScreen&) const = default;
  HandleValue quitEvent;
};

struct ServiceHost {
  bool operator==(const ServiceHost&) const = default;
  HandleValue quitEvent;
  HandleValue showEvent;
  HostLaunchMode mode;
  // 0 when none was given.
  HandleValue resumedEvent = 0;
};

struct PrepareInstall {
  bool operator==(const PrepareInstall&) const = default;
};

struct SmokeTest {
  bool operator==(const SmokeTest&) const = default;
};

struct Ordinary {
  bool operator==(const Ordinary&) const = default;
  HostLaunchMode mode;
};

using Role = std::variant<Rejected, DisplayFitWatchdog, UpdateHelper, LogonScreen, ServiceHost,
                          PrepareInstall, SmokeTest, Ordinary>;

// `text` is the command line as typed and `arguments` its words, both without the program's path.
Role choose(std::wstring_view text, std::span<const std::wstring> arguments);

}  // namespace pelmar::role
