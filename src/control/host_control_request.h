#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/crypto.h"
#include "ipc/host_control.h"

// How the control service reads a request on the host-control pipe, before the caller is judged.
// No Windows header: the same code is fed hostile bytes on Linux.
namespace pelmar::control {

// A message longer than the longest request fails the read.
constexpr std::size_t kHostControlReadBytes = 137;

// The request when its size, magic and value are right; the command is not yet judged.
std::optional<HostControlRelayRequest> parse_host_control_request(
    std::span<const std::uint8_t> message);

// A field with a zero byte anywhere reads as empty text.
std::string key_id_field(const std::array<char, 64>& field);

// What a viewer command asks of the relay list.
struct RelayChange {
  bool enroll = false;
  // Only for an enrollment.
  std::string hostKeyId;
  // Empty when a removal is meant for every viewer.
  std::string viewerKeyId;
};
// Nothing when the command is no viewer command or a field is no key id.
std::optional<RelayChange> read_relay_change(const HostControlRelayRequest& request);

}  // namespace pelmar::control
