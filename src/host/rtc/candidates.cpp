#include "host/rtc/candidates.h"

#include "base/error.h"
#include "host/ice_rules.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxMappedEndpoints = 4;
constexpr std::uint32_t kReflexiveTypePreference = 100;

}  // namespace

int candidate_kind(const webrtc::Candidate& candidate) {
  if (candidate.is_local()) return 1;
  return candidate.is_stun() ? 2 : 3;
}

void CandidateCounts::count_candidate(const webrtc::Candidate& candidate) {
  const int family = candidate.address().family();
  const bool tcp = candidate.protocol() == "tcp";
  const bool known =
      (family == AF_INET || family == AF_INET6) && (tcp || candidate.protocol() == "udp");
  ++counts_[known ? (tcp ? 2 : 0) + (family == AF_INET6 ? 1 : 0) : 4];
}

HistoryPayload CandidateCounts::payload(std::uint32_t sessionKey) const {
  return {sessionKey, counts_[0], counts_[1], counts_[2], counts_[3], counts_[4]};
}

std::optional<Ipv4Endpoint> mappable_endpoint(const webrtc::Candidate& candidate) {
  const webrtc::SocketAddress& address = candidate.address();
  if (!candidate.is_local() || candidate.protocol() != "udp" || address.family() != AF_INET ||
      candidate.component() != 1 || address.port() == 0 || !is_private_ipv4(address.ip())) {
    return std::nullopt;
  }
  return Ipv4Endpoint{address.ip(), address.port()};
}

std::optional<webrtc::Candidate> mapped_candidate(const webrtc::Candidate& host,
                                                  const PortMapper::Mapping& mapping) {
  const Ipv4Endpoint& external = mapping.external;
  if (mappable_endpoint(host) != mapping.local || external.port == 0 ||
      !is_public_ipv4(external.address)) {
    return std::nullopt;
  }
  webrtc::Candidate mapped = host;
  mapped.set_type(webrtc::IceCandidateType::kSrflx);
  mapped.set_address({external.address, external.port});
  mapped.set_related_address(host.address());
  mapped.set_priority(kReflexiveTypePreference << 24 | (host.priority() & 0xFF'FFFF));
  mapped.set_foundation("pmap" + host.foundation());
  return mapped;
}

void MappedCandidates::add(const webrtc::IceCandidate& candidate, std::uint32_t generation) {
  const auto endpoint = mappable_endpoint(candidate.candidate());
  if (!endpoint || !makeMapper_ ||
      (!endpoints_.contains(*endpoint) && endpoints_.size() >= kMaxMappedEndpoints))
    return;
  if (!mapper_) mapper_ = makeMapper_();
  endpoints_.try_emplace(
      *endpoint, Entry{candidate.candidate(), candidate.sdp_mid(), candidate.sdp_mline_index()});
  mapper_->addCandidate(*endpoint, generation);
}

void MappedCandidates::remove(const webrtc::Candidate& candidate) {
  const auto endpoint = mappable_endpoint(candidate);
  const auto found = endpoint ? endpoints_.find(*endpoint) : endpoints_.end();
  // After an ICE restart the same port may belong to a newer candidate.
  if (found == endpoints_.end() || found->second.candidate.username() != candidate.username())
    return;
  endpoints_.erase(found);
  mapper_->removeCandidate(*endpoint);
}

void MappedCandidates::clear() {
  endpoints_.clear();
  if (mapper_) mapper_->clear();
}

void MappedCandidates::stop() {
  endpoints_.clear();
  mapper_.reset();
}

std::vector<std::unique_ptr<webrtc::IceCandidate>> MappedCandidates::takeNew(
    std::uint32_t generation) {
  std::vector<std::unique_ptr<webrtc::IceCandidate>> candidates;
  if (!mapper_) return candidates;
  for (const PortMapper::Mapping& mapping : mapper_->liveMappings()) {
    const auto found = endpoints_.find(mapping.local);
    if (mapping.generation != generation || found == endpoints_.end()) continue;
    const Entry& entry = found->second;
    if (const auto mapped = mapped_candidate(entry.candidate, mapping)) {
      candidates.push_back(std::make_unique<webrtc::IceCandidate>(entry.mid, entry.line, *mapped));
    }
  }
  return candidates;
}

}  // namespace pelmar
