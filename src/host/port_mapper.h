#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace pelmar {

struct Ipv4Endpoint {
  auto operator<=>(const Ipv4Endpoint&) const = default;

  // In host byte order.
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// Asks the home router to forward UDP ports. Destroying it gives them back. Peer thread only.
class PortMapper {
 public:
  struct Mapping {
    Ipv4Endpoint local;
    Ipv4Endpoint external;
    std::uint32_t generation = 0;
  };

  virtual ~PortMapper() = default;
  virtual void addCandidate(Ipv4Endpoint local, std::uint32_t generation) = 0;
  virtual void removeCandidate(Ipv4Endpoint local) = 0;
  virtual void clear() = 0;
  // Those that became live since the last call.
  virtual std::vector<Mapping> liveMappings() = 0;
};

}  // namespace pelmar
