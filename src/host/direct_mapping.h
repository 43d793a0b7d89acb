#pragma once

#include <memory>

#include "host/port_mapper.h"
#include "host/port_mapping.h"

namespace pelmar {

// Asks the gateway of each candidate's network, by PCP, then NAT-PMP, then UPnP IGD, to forward a
// public UDP port to it, renews each mapping before its lease ends and gives them back when they
// are no longer wanted. One background thread of its own; the calls below only take a lock briefly.
class DirectMapping final : public PortMapper {
 public:
  struct State;

  // Throws std::system_error when the thread cannot be started.
  static std::unique_ptr<DirectMapping> start();
  ~DirectMapping() override;

  void addCandidate(EndpointKey key, std::uint64_t generation);
  void removeCandidate(EndpointKey key);
  void clear() override;
  void stop();
  std::vector<PublishedMapping> takeMappings();

  void addCandidate(Ipv4Endpoint local, std::uint32_t generation) override;
  void removeCandidate(Ipv4Endpoint local) override;
  std::vector<Mapping> liveMappings() override;

 private:
  explicit DirectMapping(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

std::unique_ptr<PortMapper> make_port_mapper();

}  // namespace pelmar
