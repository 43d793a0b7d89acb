/*
 * Checks an ICE server list from JSON and copies out its URLs, one inner vector for each server in
 * the list's order; the first bad entry throws, so no partial result is returned.
 */
#include "viewer/rtc/stun_servers.h"

#include <algorithm>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxIceServers = 16;
constexpr std::size_t kMaxIceUrls = 16;
// The "stun:" prefix counts, which leaves 2043 bytes after it.
constexpr std::size_t kMaxIceUrlBytes = 2048;

}  // namespace

std::vector<std::vector<std::string>> stun_server_urls(const Json& list) {
  require(list.is_array() && list.size() <= kMaxIceServers, "Invalid viewer ICE servers");
  std::vector<std::vector<std::string>> servers;
  for (const Json& entry : list) {
    // Anything but an array is the JSON library's error.
    const auto& urls = entry.at("urls").get_ref<const Json::array_t&>();
    require(!urls.empty() && urls.size() <= kMaxIceUrls &&
                std::ranges::all_of(urls, [](const Json& url) { return url.is_string(); }),
            "Invalid viewer ICE URLs");
    std::vector<std::string>& server = servers.emplace_back();
    for (const Json& url : urls) {
      const auto& text = url.get_ref<const std::string&>();
      // Only the prefix and the length are checked, not the host or port. Case matters, so "STUN:"
      // is refused just as "turn:" and "stuns:" are.
      require(text.starts_with("stun:") && text.size() <= kMaxIceUrlBytes,
              "Unsupported viewer ICE route");
      server.push_back(text);
    }
  }
  return servers;
}

}  // namespace pelmar
