#include "control/host_control_request.h"

#include <algorithm>
#include <cstring>

namespace pelmar::control {
namespace {

bool is_all_zero(const std::array<char, 64>& field) {
  return std::ranges::all_of(field, [](char c) { return c == 0; });
}

}  // namespace

std::optional<HostControlRelayRequest> parse_host_control_request(
    std::span<const std::uint8_t> message) {
  HostControlRequest head;
  if (message.size() < sizeof head) return std::nullopt;
  std::memcpy(&head, message.data(), sizeof head);
  const bool relay = head.command == HostControlCommand::enrollViewer ||
                     head.command == HostControlCommand::removeViewer;
  const std::size_t expected = relay ? sizeof(HostControlRelayRequest) : sizeof head;
  if (message.size() != expected || head.magic != kHostControlMagic ||
      static_cast<std::uint16_t>(head.value) > 2) {
    return std::nullopt;
  }
  HostControlRelayRequest request{.head = head};
  if (relay) std::memcpy(&request, message.data(), sizeof request);
  return request;
}

std::string key_id_field(const std::array<char, 64>& field) {
  if (std::ranges::find(field, '\0') != field.end()) return {};
  return std::string(field.begin(), field.end());
}

std::optional<RelayChange> read_relay_change(const HostControlRelayRequest& request) {
  if (request.head.command == HostControlCommand::enrollViewer) {
    RelayChange change{.enroll = true,
                       .hostKeyId = key_id_field(request.hostKeyId),
                       .viewerKeyId = key_id_field(request.viewerKeyId)};
    if (!is_key_id(change.hostKeyId) || !is_key_id(change.viewerKeyId)) return std::nullopt;
    return change;
  }
  if (request.head.command != HostControlCommand::removeViewer) return std::nullopt;
  if (is_all_zero(request.viewerKeyId)) return RelayChange{};
  RelayChange change{.viewerKeyId = key_id_field(request.viewerKeyId)};
  if (!is_key_id(change.viewerKeyId)) return std::nullopt;
  return change;
}

}  // namespace pelmar::control
