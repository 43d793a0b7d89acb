#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ipc/desktop_agent.h"

// How the desktop agent reads what a caller sends on its pipe, before anything is done for it.
// No Windows header: the same code is fed hostile bytes on Linux.
namespace pelmar::control {

// A message that the agent will look at: the header checked, the payload its own length.
struct AgentRequest {
  DesktopAgentRequest header;
  std::span<const std::uint8_t> payload;
};
std::optional<AgentRequest> parse_agent_request(std::span<const std::uint8_t> message);

// Whether the payload's length suits the command: none for a hello, 1 to 64 whole input records,
// one rectangle for a capture. An unknown command never suits.
bool agent_request_acceptable(const AgentRequest& request);

// Whether an input payload has an acceptable length: 1 to 64 whole records.
bool input_length_acceptable(std::uint32_t length);
// Whether every record is a mouse or keyboard record.
bool input_records_acceptable(std::span<const std::uint8_t> records);

}  // namespace pelmar::control
