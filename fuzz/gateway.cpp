// A gateway's PCP and NAT-PMP answers to the requests that the port mapping sent, and the numbers
// that a UPnP gateway writes in its answers.
#include "fuzz/harness.h"
#include "host/port_mapping.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> reply(data, size);
  const EndpointKey local = endpoint_key(0xC0A80A02, 50'000);
  PcpNonce nonce{};
  // A reply that echoes the request's nonce gets past the first check.
  if (size >= 36) std::copy_n(data + 24, nonce.size(), nonce.begin());
  if (const auto granted = pcp_map_response(reply, local, nonce))
    (void)refresh_delay(granted->lifetime);
  (void)natpmp_address_response(reply);
  if (const auto granted = natpmp_map_response(reply, local))
    (void)refresh_delay(granted->lifetime);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)upnp_port(text);
  (void)refresh_delay(upnp_lease(text));
  return 0;
}
