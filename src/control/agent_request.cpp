#include "control/agent_request.h"

#include <cstring>

namespace pelmar::control {

std::optional<AgentRequest> parse_agent_request(std::span<const std::uint8_t> message) {
  AgentRequest request;
  if (message.size() < kDesktopAgentRequestBytes) return std::nullopt;
  std::memcpy(&request.header, message.data(), sizeof request.header);
  if (request.header.magic != kDesktopAgentMagic ||
      request.header.version != kDesktopAgentVersion ||
      message.size() - kDesktopAgentRequestBytes != request.header.length) {
    return std::nullopt;
  }
  request.payload = message.subspan(kDesktopAgentRequestBytes);
  return request;
}

bool agent_request_acceptable(const AgentRequest& request) {
  const std::uint32_t length = request.header.length;
  switch (request.header.command) {
    case DesktopAgentCommand::hello:
      return length == 0;
    case DesktopAgentCommand::input:
      return input_length_acceptable(length);
    case DesktopAgentCommand::capture:
      return length == sizeof(DesktopAgentRect);
  }
  return false;
}

bool input_length_acceptable(std::uint32_t length) {
  return length != 0 && length % kAgentInputRecordBytes == 0 &&
         length < (kAgentMaxInputRecords + 1) * kAgentInputRecordBytes;
}

bool input_records_acceptable(std::span<const std::uint8_t> records) {
  for (std::size_t at = 0; at + kAgentInputRecordBytes <= records.size();
       at += kAgentInputRecordBytes) {
    std::uint32_t type = 0;
    std::memcpy(&type, records.data() + at, sizeof type);
    if (type != kAgentInputMouse && type != kAgentInputKeyboard) return false;
  }
  return true;
}

}  // namespace pelmar::control
