#include "host/port_mapping.h"

#include <algorithm>
#include <string>

#include "base/bytes.h"
#include "host/ice_rules.h"

namespace pelmar {
namespace {

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpMap = 1;
constexpr std::uint8_t kResponseBit = 0x80;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kPcpMapSize = 60;
constexpr std::uint8_t kNatPmpVersion = 0;
constexpr std::uint8_t kNatPmpAddress = 0;
constexpr std::uint8_t kNatPmpMapUdp = 1;

// Ten zero bytes, two 0xFF, then the address.
void put_mapped_ipv4(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t address) {
  bytes[at + 10] = bytes[at + 11] = 0xFF;
  write_big_endian<std::uint32_t>(bytes, at + 12, address);
}

}  // namespace

std::vector<std::uint8_t> pcp_map_request(EndpointKey local, const PcpNonce& nonce,
                                          std::uint32_t lifetime, std::uint32_t suggestedAddress,
                                          std::uint16_t suggestedPort) {
  std::vector<std::uint8_t> request(kPcpMapSize);
  request[0] = kPcpVersion;
  request[1] = kPcpMap;
  write_big_endian<std::uint32_t>(request, 4, lifetime);
  put_mapped_ipv4(request, 8, key_address(local));
  std::copy(nonce.begin(), nonce.end(), request.begin() + 24);
  request[36] = kUdp;
  write_big_endian<std::uint16_t>(request, 40, key_port(local));
  write_big_endian<std::uint16_t>(request, 42, suggestedPort);
  if (suggestedAddress != 0) put_mapped_ipv4(request, 44, suggestedAddress);
  return request;
}

std::optional<GrantedMapping> pcp_map_response(std::span<const std::uint8_t> response,
                                               EndpointKey local, const PcpNonce& nonce) {
  if (response.size() < kPcpMapSize || response[0] != kPcpVersion ||
      response[1] != (kResponseBit | kPcpMap) || response[3] != 0 || response[36] != kUdp ||
      read_big_endian<std::uint16_t>(response, 40) != key_port(local) ||
      !std::equal(nonce.begin(), nonce.end(), response.begin() + 24)) {
    return std::nullopt;
  }
  if (!std::all_of(response.begin() + 44, response.begin() + 54, [](auto b) { return b == 0; }) ||
      response[54] != 0xFF || response[55] != 0xFF) {
    return std::nullopt;
  }
  const GrantedMapping granted{read_big_endian<std::uint32_t>(response, 56),
                               read_big_endian<std::uint16_t>(response, 42),
                               read_big_endian<std::uint32_t>(response, 4)};
  if (!is_public_ipv4(granted.externalAddress) || granted.externalPort == 0 ||
      granted.lifetime == 0) {
    return std::nullopt;
  }
  return granted;
}

std::vector<std::uint8_t> natpmp_address_request() { return {kNatPmpVersion, kNatPmpAddress}; }

std::optional<std::uint32_t> natpmp_address_response(std::span<const std::uint8_t> response) {
  if (response.size() != 12 || response[0] != kNatPmpVersion ||
      response[1] != (kResponseBit | kNatPmpAddress) ||
      read_big_endian<std::uint16_t>(response, 2) != 0) {
    return std::nullopt;
  }
  const std::uint32_t address = read_big_endian<std::uint32_t>(response, 8);
  if (!is_public_ipv4(address)) return std::nullopt;
  return address;
}

std::vector<std::uint8_t> natpmp_map_request(EndpointKey local, std::uint16_t suggestedPort,
                                             std::uint32_t lifetime) {
  std::vector<std::uint8_t> request(12);
  request[0] = kNatPmpVersion;
  request[1] = kNatPmpMapUdp;
  write_big_endian<std::uint16_t>(request, 4, key_port(local));
  write_big_endian<std::uint16_t>(request, 6, suggestedPort);
  write_big_endian<std::uint32_t>(request, 8, lifetime);
  return request;
}

std::optional<GrantedMapping> natpmp_map_response(std::span<const std::uint8_t> response,
                                                  EndpointKey local) {
  if (response.size() != 16 || response[0] != kNatPmpVersion ||
      response[1] != (kResponseBit | kNatPmpMapUdp) ||
      read_big_endian<std::uint16_t>(response, 2) != 0 ||
      read_big_endian<std::uint16_t>(response, 8) != key_port(local)) {
    return std::nullopt;
  }
  const GrantedMapping granted{0, read_big_endian<std::uint16_t>(response, 10),
                               read_big_endian<std::uint32_t>(response, 12)};
  if (granted.externalPort == 0 || granted.lifetime == 0) return std::nullopt;
  return granted;
}

std::chrono::seconds refresh_delay(std::uint32_t lifetime) {
  return std::chrono::seconds(
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(lifetime / 2, 60)));
}

EndpointClaim claim_endpoint(std::uint32_t gateway, EndpointKey key) {
  static std::mutex lock;
  static std::map<std::pair<std::uint32_t, EndpointKey>, std::weak_ptr<const int>> registry;
  const std::lock_guard guard(lock);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto [slot, made] = registry.try_emplace({gateway, key});
  if (!made) return nullptr;
  auto claim = std::make_shared<const int>(0);
  slot->second = claim;
  return claim;
}

bool MappingCandidate::valid() const {
  return is_private_ipv4(key_address(key)) && key_port(key) != 0 && generation != 0;
}

bool MappingMailbox::addCandidate(const MappingCandidate& candidate) {
  if (!candidate.valid() || stopped_) return false;
  if (!candidates_.contains(candidate.key) && candidates_.size() >= kMaxCandidates) return false;
  candidates_[candidate.key] = candidate.generation;
  return true;
}

std::vector<MappingCandidate> MappingMailbox::candidates() const {
  std::vector<MappingCandidate> list;
  list.reserve(candidates_.size());
  for (const auto& [key, generation] : candidates_) list.push_back({key, generation});
  return list;
}

void MappingMailbox::removeCandidate(EndpointKey key) {
  candidates_.erase(key);
  unpublish(key);
}

void MappingMailbox::clear() {
  candidates_.clear();
  published_.clear();
}

void MappingMailbox::stop() {
  stopped_ = true;
  clear();
}

void MappingMailbox::publish(const PublishedMapping& mapping,
                             std::chrono::steady_clock::time_point now, LastPublished& last) {
  const auto found = candidates_.find(mapping.local);
  if (stopped_ || now >= mapping.expiry || found == candidates_.end() ||
      found->second != mapping.generation) {
    return;
  }
  if (last.generation == mapping.generation && last.address == mapping.externalAddress &&
      last.port == mapping.externalPort) {
    return;
  }
  if (published_.size() < kMaxPublished) published_.push_back(mapping);
  last = {mapping.generation, mapping.externalAddress, mapping.externalPort};
}

void MappingMailbox::unpublish(EndpointKey key) {
  std::erase_if(published_, [key](const PublishedMapping& entry) { return entry.local == key; });
}

std::vector<PublishedMapping> MappingMailbox::takeMappings(
    std::chrono::steady_clock::time_point now) {
  std::vector<PublishedMapping> taken = std::move(published_);
  published_.clear();
  std::erase_if(taken, [&](const PublishedMapping& entry) {
    const auto found = candidates_.find(entry.local);
    return stopped_ || now >= entry.expiry || found == candidates_.end() ||
           found->second != entry.generation;
  });
  return taken;
}

namespace {

// A lease longer than a week is not believed.
constexpr std::uint64_t kMaxLease = 604800;

// Up to ten decimal digits and nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint16_t> upnp_port(std::string_view text) {
  const auto value = parse_decimal(text);
  if (!value || *value > UINT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::uint32_t upnp_lease(std::string_view text) {
  const auto seconds = parse_decimal(text);
  return seconds && *seconds <= kMaxLease ? static_cast<std::uint32_t>(*seconds) : 0;
}

}  // namespace pelmar
