#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

// The control service's pipe, on which the application asks for what needs LocalSystem. One
// request a connection; the records cross it as they lie in memory.
namespace pelmar {

constexpr const wchar_t* kControlServiceName = L"PelmarControl";
struct HostControlPipe {
  static constexpr const wchar_t* name = LR"(\\.\pipe\PelmarControl.Host)";
};
constexpr std::uint32_t kHostControlMagic = magic_of("PHST");
static_assert(kHostControlMagic == 0x54534850);

enum class HostControlCommand : std::uint16_t {
  startHost = 1,
  updateNow = 2,
  enrollViewer = 3,
  removeViewer = 4,
};

enum class HostLaunchMode : std::uint16_t { show = 0, background = 1, resume = 2 };

enum class HostControlStatus : std::uint32_t {
  launched = 0,
  alreadyRunning = 1,
  deferredByUpdate = 2,
  failed = 3,
  rejected = 4,
};

// With these a service host asks the control service to start it again.
enum class HostExitCode { normal = 0, relaunchHidden = 3010, relaunchShown = 3011 };

struct HostControlRequest {
  std::uint32_t magic = kHostControlMagic;
  HostControlCommand command{};
  HostLaunchMode value{};
};

// The longer form, for the two viewer commands. A viewer id of zeros stands for every viewer.
struct HostControlRelayRequest {
  HostControlRequest head;
  std::array<char, 64> hostKeyId{};
  std::array<char, 64> viewerKeyId{};
};

struct HostControlReply {
  std::uint32_t magic = kHostControlMagic;
  HostControlStatus status = HostControlStatus::rejected;
  // A process id for startHost, a Win32 error for a failed viewer command.
  std::uint32_t value = 0;
};

static_assert(sizeof(HostControlRequest) == 8 && sizeof(HostControlRelayRequest) == 136 &&
              sizeof(HostControlReply) == 12);

bool control_service_running();

// The control service's executable without its arguments; empty when it is not registered.
std::wstring control_service_image_path();

// Waits up to 15 s for a service that is starting. Nothing when there is none to answer.
std::optional<HostControlReply> request_host_control(HostControlCommand command,
                                                     HostLaunchMode mode);

// A Win32 error code; ERROR_SERVICE_NOT_ACTIVE when there is no service to answer.
std::uint32_t control_service_relay_request(HostControlCommand command, std::string_view hostKeyId,
                                            std::string_view viewerKeyId);

}  // namespace pelmar
