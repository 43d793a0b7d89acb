#include "host/ice_rules.h"

#include <algorithm>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxServers = 16;
constexpr std::size_t kMaxUrlsPerServer = 16;
constexpr std::size_t kMaxUrlLength = 2048;

struct Block {
  std::uint32_t first, second, third;
  int prefixBits;
};

constexpr Block kPrivateBlocks[] = {{10, 0, 0, 8}, {172, 16, 0, 12}, {192, 168, 0, 16}};
constexpr Block kReservedBlocks[] = {{0, 0, 0, 8},      {100, 64, 0, 10}, {127, 0, 0, 8},
                                     {169, 254, 0, 16}, {192, 0, 0, 24},  {192, 0, 2, 24},
                                     {192, 88, 99, 24}, {198, 18, 0, 15}, {198, 51, 100, 24},
                                     {203, 0, 113, 24}, {224, 0, 0, 3}};

bool lies_in(std::span<const Block> blocks, std::uint32_t address) {
  return std::ranges::any_of(blocks, [&](const Block& block) {
    const std::uint32_t base = block.first << 24 | block.second << 16 | block.third << 8;
    return (address ^ base) >> (32 - block.prefixBits) == 0;
  });
}

}  // namespace

std::vector<std::vector<std::string>> ice_server_urls(const Json& servers,
                                                      std::span<const std::string> defaults) {
  require(servers.is_array() && servers.size() <= kMaxServers, "Invalid ICE servers");
  std::vector<std::vector<std::string>> result;
  for (const Json& server : servers) {
    auto urls = server.at("urls").get<std::vector<std::string>>();
    require(!urls.empty() && urls.size() <= kMaxUrlsPerServer, "Invalid ICE server URLs");
    for (const std::string& url : urls) {
      require(url.starts_with("stun:") && url.size() <= kMaxUrlLength, "Invalid ICE URL");
    }
    result.push_back(std::move(urls));
  }
  for (const std::string& url : defaults) {
    if (std::ranges::count(result | std::views::join, url) == 0) result.push_back({url});
  }
  return result;
}

bool is_private_ipv4(std::uint32_t address) { return lies_in(kPrivateBlocks, address); }

bool is_public_ipv4(std::uint32_t address) {
  return !is_private_ipv4(address) && !lies_in(kReservedBlocks, address);
}

}  // namespace pelmar
