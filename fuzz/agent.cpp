// The desktop agent's pipe: a caller's request as the agent reads it, and the capture reply as
// the application reads it.
#include <cstring>
#include <vector>

#include "control/agent_request.h"
#include "fuzz/harness.h"
#include "ipc/desktop_agent.h"

using namespace pelmar;

namespace {

using Record = std::array<std::uint8_t, kAgentInputRecordBytes>;

// What the agent does with a message before it calls Windows.
void read_request(std::span<const std::uint8_t> message) {
  // A longer message fails the agent's read.
  if (message.size() > kDesktopAgentReadBytes) return;
  const std::optional<control::AgentRequest> request = control::parse_agent_request(message);
  if (!request || !control::agent_request_acceptable(*request)) return;
  const std::span<const std::uint8_t> payload = request->payload;
  if (request->header.command == DesktopAgentCommand::input) {
    // The records are copied whole into the array that goes to SendInput.
    std::vector<Record> records(payload.size() / kAgentInputRecordBytes);
    std::memcpy(records.data(), payload.data(), payload.size());
    (void)control::input_records_acceptable(payload);
  } else if (request->header.command == DesktopAgentCommand::capture) {
    DesktopAgentRect rect;
    std::memcpy(&rect, payload.data(), sizeof rect);
    (void)capture_size(rect);
  }
}

// The rectangle asked for, the size of the mapped view, and the agent's reply. A reply that fits
// must leave the last byte of its last row inside the view.
void read_capture_reply(std::span<const std::uint8_t> bytes) {
  DesktopAgentRect rect;
  std::uint64_t viewBytes = 0;
  DesktopAgentCaptureReply reply;
  if (bytes.size() != sizeof rect + sizeof viewBytes + sizeof reply) return;
  std::memcpy(&rect, bytes.data(), sizeof rect);
  std::memcpy(&viewBytes, bytes.data() + sizeof rect, sizeof viewBytes);
  std::memcpy(&reply, bytes.data() + sizeof rect + sizeof viewBytes, sizeof reply);
  const std::optional<CaptureSize> size = capture_size(rect);
  if (!size) return;
  // Larger views stand for 4 MiB, which the harness can afford to make.
  viewBytes = std::min<std::uint64_t>(viewBytes, std::uint64_t{4} << 20);
  if (!capture_reply_fits(reply, *size, viewBytes)) return;
  const std::vector<std::uint8_t> view(viewBytes);
  const std::uint64_t last = std::uint64_t{reply.stride} * (reply.height - 1) + reply.width * 4 - 1;
  volatile std::uint8_t pixel = view[last];
  (void)pixel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    read_capture_reply(rest);
  } else {
    read_request(rest);
  }
  return 0;
}
