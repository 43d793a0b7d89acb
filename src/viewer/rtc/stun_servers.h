#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace pelmar {

// The URLs of each server in a viewer's ICE server list. Refuses everything but STUN, so that no
// relay can be configured. Throws for a bad list.
std::vector<std::vector<std::string>> stun_server_urls(const Json& list);

}  // namespace pelmar
