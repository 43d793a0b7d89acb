#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmar {

// The URLs of each server: the service's, then each default that it did not name. Only STUN is
// taken, because a session never goes through a relay. Throws for a bad list.
std::vector<std::vector<std::string>> ice_server_urls(const Json& servers,
                                                      std::span<const std::string> defaults);

// Both take host byte order.
bool is_private_ipv4(std::uint32_t address);
bool is_public_ipv4(std::uint32_t address);

}  // namespace pelmar
