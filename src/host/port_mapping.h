#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelmar {

// Address | port << 32, both in host byte order; so ordered by address, then port.
using EndpointKey = std::uint64_t;

constexpr EndpointKey endpoint_key(std::uint32_t address, std::uint16_t port) {
  return address | static_cast<EndpointKey>(port) << 32;
}
constexpr std::uint32_t key_address(EndpointKey key) { return static_cast<std::uint32_t>(key); }
constexpr std::uint16_t key_port(EndpointKey key) { return static_cast<std::uint16_t>(key >> 32); }
// By address, then port.
struct EndpointOrder {
  constexpr bool operator()(EndpointKey left, EndpointKey right) const {
    return key_address(left) != key_address(right) ? key_address(left) < key_address(right)
                                                   : key_port(left) < key_port(right);
  }
};

using PcpNonce = std::array<std::uint8_t, 12>;

// What a gateway granted.
struct GrantedMapping {
  std::uint32_t externalAddress = 0;
  std::uint16_t externalPort = 0;
  std::uint32_t lifetime = 0;
};

// PCP and NAT-PMP are both spoken to this port of the gateway.
constexpr std::uint16_t kGatewayPort = 5351;
// Asked for on every request; gateways may grant less.
constexpr std::uint32_t kRequestedLifetime = 120;

// A 60-byte PCP MAP request for UDP. A zero suggested address asks for none.
std::vector<std::uint8_t> pcp_map_request(EndpointKey local, const PcpNonce& nonce,
                                          std::uint32_t lifetime, std::uint32_t suggestedAddress,
                                          std::uint16_t suggestedPort);
// Empty unless the response answers that request with a public endpoint and a lifetime.
std::optional<GrantedMapping> pcp_map_response(std::span<const std::uint8_t> response,
                                               EndpointKey local, const PcpNonce& nonce);

std::vector<std::uint8_t> natpmp_address_request();
// The gateway's public address; empty for anything else.
std::optional<std::uint32_t> natpmp_address_response(std::span<const std::uint8_t> response);
std::vector<std::uint8_t> natpmp_map_request(EndpointKey local, std::uint16_t suggestedPort,
                                             std::uint32_t lifetime);
// The external address is not in this response; it is left 0.
std::optional<GrantedMapping> natpmp_map_response(std::span<const std::uint8_t> response,
                                                  EndpointKey local);

// When a mapping granted for that many seconds is renewed.
std::chrono::seconds refresh_delay(std::uint32_t lifetime);

// A port number a UPnP gateway wrote: decimal, at most ten digits, below 65536.
std::optional<std::uint16_t> upnp_port(std::string_view text);
// A lease a UPnP gateway reported, in seconds; 0 when malformed or longer than a week.
std::uint32_t upnp_lease(std::string_view text);
// Whether a URL that a UPnP device gave is plain HTTP on the gateway's own address, so that
// nothing else on the network gets to take our port mapping commands.
bool url_host_is_gateway(const char* url, std::uint32_t gateway);

// While one lives, no other mapping of this process maps the same endpoint through the same
// gateway.
using EndpointClaim = std::shared_ptr<const int>;
// Empty while another holds the claim. Any thread.
EndpointClaim claim_endpoint(std::uint32_t gateway, EndpointKey key);

// An endpoint that may be mapped: its address in a private range, its port not 0, with the
// owner's candidate generation, never 0.
struct MappingCandidate {
  EndpointKey key = 0;
  std::uint64_t generation = 0;

  bool valid() const;
  bool operator==(const MappingCandidate&) const = default;
};

// A mapping ready for the owner to signal.
struct PublishedMapping {
  EndpointKey local = 0;
  std::uint32_t externalAddress = 0;
  std::uint16_t externalPort = 0;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point expiry;
};

// The endpoints that the owner wants mapped, and the mappings that wait for it. Not locked: the
// caller holds the lock.
class MappingMailbox {
 public:
  static constexpr std::size_t kMaxCandidates = 4;
  static constexpr std::size_t kMaxPublished = 16;

  // False when the endpoint is not taken: not a valid candidate, or too many.
  bool addCandidate(const MappingCandidate& candidate);
  void removeCandidate(EndpointKey key);
  void clear();
  void stop();
  bool stopped() const { return stopped_; }
  // In key order.
  std::vector<MappingCandidate> candidates() const;

  // Offers what changed since the last offer of this endpoint. Returns whether it is still wanted.
  struct LastPublished {
    std::uint64_t generation = 0;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
  };
  void publish(const PublishedMapping& mapping, std::chrono::steady_clock::time_point now,
               LastPublished& last);
  void unpublish(EndpointKey key);
  std::vector<PublishedMapping> takeMappings(std::chrono::steady_clock::time_point now);

 private:
  bool stopped_ = false;
  std::map<EndpointKey, std::uint64_t, EndpointOrder> candidates_;
  std::vector<PublishedMapping> published_;
};

}  // namespace pelmar
