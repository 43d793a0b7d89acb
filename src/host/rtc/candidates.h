#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "api/jsep.h"
#include "base/connection_history.h"
#include "host/port_mapper.h"

namespace pelmar {

// As it is traced: 1 host, 2 server-reflexive, 3 peer-reflexive.
int candidate_kind(const webrtc::Candidate& candidate);

// By family and protocol: IPv4 UDP, IPv6 UDP, IPv4 TCP, IPv6 TCP, other. Any thread.
class CandidateCounts {
 public:
  void count_candidate(const webrtc::Candidate& candidate);
  HistoryPayload payload(std::uint32_t sessionKey) const;

 private:
  std::array<std::atomic<std::uint32_t>, 5> counts_{};
};

// Set for a UDP host candidate on a private IPv4 network.
std::optional<Ipv4Endpoint> mappable_endpoint(const webrtc::Candidate& candidate);

// The host candidate as seen from outside. Empty when the router itself is behind another.
std::optional<webrtc::Candidate> mapped_candidate(const webrtc::Candidate& host,
                                                  const PortMapper::Mapping& mapping);

// Has the router forward the host candidates' ports, and makes candidates of the results. Peer
// thread only.
class MappedCandidates {
 public:
  explicit MappedCandidates(std::function<std::unique_ptr<PortMapper>()> makeMapper)
      : makeMapper_(std::move(makeMapper)) {}

  void add(const webrtc::IceCandidate& candidate, std::uint32_t generation);
  void remove(const webrtc::Candidate& candidate);
  void clear();
  void stop();
  std::vector<std::unique_ptr<webrtc::IceCandidate>> takeNew(std::uint32_t generation);

 private:
  struct Entry {
    webrtc::Candidate candidate;
    std::string mid;
    int line = 0;
  };

  const std::function<std::unique_ptr<PortMapper>()> makeMapper_;
  std::unique_ptr<PortMapper> mapper_;
  // Of the current generation.
  std::map<Ipv4Endpoint, Entry> endpoints_;
};

}  // namespace pelmar
