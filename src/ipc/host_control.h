#pragma once

#include <array>
#include <cstdint>
#include <optional>

// The pipe on which the control service takes requests: its records and its client.
namespace pelmar {

constexpr const wchar_t* kControlServiceName = L"PelmarControl";
constexpr const wchar_t* kHostControlPipe = LR"(\\.\pipe\PelmarControl.Host)";
// "PHST", little-endian.
constexpr std::uint32_t kHostControlMagic = 0x54534850;

enum class HostControlCommand : std::uint16_t {
  startHost = 1,
  updateNow = 2,
  enrollViewer = 3,
  removeViewer = 4,
};

enum class HostLaunchMode : std::uint16_t { show = 0, background = 1, resume = 2 };

enum class HostControlStatus : std::uint32_t {
  done = 0,
  alreadyRunning = 1,
  updating = 2,
  failed = 3,
  rejected = 4,
};

// With these a service host asks the control service to start it again.
enum class HostExitCode { normal = 0, relaunchHidden = 3010, relaunchShown = 3011 };

// The whole of startHost and updateNow.
struct HostControlRequest {
  std::uint32_t magic = kHostControlMagic;
  HostControlCommand command{};
  HostLaunchMode value{};
};
static_assert(sizeof(HostControlRequest) == 8);

// enrollViewer and removeViewer. Key ids are lower-case hexadecimal without a terminator.
struct HostControlKeyRequest {
  HostControlRequest head;
  std::array<char, 64> hostKeyId{};
  // For removeViewer, all zeros means every viewer.
  std::array<char, 64> viewerKeyId{};
};
static_assert(sizeof(HostControlKeyRequest) == 136);

struct HostControlReply {
  std::uint32_t magic = kHostControlMagic;
  HostControlStatus status = HostControlStatus::rejected;
  // The host's process id for startHost; a Win32 error when a key command failed.
  std::uint32_t value = 0;
};
static_assert(sizeof(HostControlReply) == 12);

// Sends one request, waiting up to 15 s for a service that is starting. Empty unless a well-formed
// reply came from a pipe that LocalSystem or the administrators own.
std::optional<HostControlReply> request_host_control(HostControlCommand command,
                                                     HostLaunchMode value) noexcept;

// Whether the service took over to install an update.
bool request_service_update(bool resume);

}  // namespace pelmar
