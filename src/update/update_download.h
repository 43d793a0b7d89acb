#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "base/bytes.h"

namespace pelmar {

// The service does not publish the feed (401, 403 or 404), as opposed to an outage.
class WindowsUpdateUnavailable : public std::runtime_error {
 public:
  WindowsUpdateUnavailable() : std::runtime_error("Windows update feed is not available") {}
};

// One HTTPS GET on the update service that never follows a redirect and never accepts more than
// `maxBytes`. No partial body is returned and nothing is retried. Blocks; any thread.
Bytes fetch_update_resource(const std::string& path, std::size_t maxBytes);

}  // namespace pelmar
