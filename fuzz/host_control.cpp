// The control service's host-control pipe: a request as the service reads it, before it looks at
// who sent it.
#include "control/host_control_request.h"
#include "fuzz/harness.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A longer message fails the service's read.
  if (size > control::kHostControlReadBytes) return 0;
  const auto request = control::parse_host_control_request({data, size});
  if (!request) return 0;
  const std::optional<control::RelayChange> change = control::read_relay_change(*request);
  // What reaches the relay list is always made of key ids, or an empty id for every viewer.
  if (change &&
      (change->enroll ? !is_key_id(change->hostKeyId) || !is_key_id(change->viewerKeyId)
                      : !change->viewerKeyId.empty() && !is_key_id(change->viewerKeyId))) {
    __builtin_trap();
  }
  return 0;
}
