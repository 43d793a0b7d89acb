/*
 * Checks which ICE server lists are accepted and which error a bad one gives, at the limits and
 * just beyond them.
 */
#include "viewer/rtc/stun_servers.h"

#include "base/testing.h"

namespace pelmar {
namespace {

// A list of one server with these URLs. Where a test needs many servers, [0] takes that one out
// again to repeat it.
Json servers_with(const Json& urls) { return Json::array({{{"urls", urls}}}); }

TEST(StunServers, RefuseEveryRelayAndEveryBadList) {
  EXPECT_EQ(stun_server_urls(servers_with({"stun:a.test:3478", "stun:b.test"})),
            (std::vector<std::vector<std::string>>{{"stun:a.test:3478", "stun:b.test"}}));
  EXPECT_TRUE(stun_server_urls(Json::array()).empty());
  // Both counts at their limit: 16 servers with 16 URLs each.
  EXPECT_EQ(stun_server_urls(Json(16, servers_with(Json(16, "stun:a"))[0])).size(), 16);

  // The long URL has 5 + 2044 = 2049 bytes, one more than allowed.
  const std::pair<Json, const char*> cases[] = {
      {servers_with({"turn:relay.test"}), "Unsupported viewer ICE route"},
      {servers_with({"turns:relay.test"}), "Unsupported viewer ICE route"},
      {servers_with({"stun:" + std::string(2044, 'a')}), "Unsupported viewer ICE route"},
      {servers_with(Json::array()), "Invalid viewer ICE URLs"},
      {servers_with({"stun:a", 7}), "Invalid viewer ICE URLs"},
      {servers_with(Json(17, "stun:a")), "Invalid viewer ICE URLs"},
      {Json(17, servers_with({"stun:a"})[0]), "Invalid viewer ICE servers"},
      {Json::object(), "Invalid viewer ICE servers"},
  };
  for (const auto& [list, text] : cases) {
    SCOPED_TRACE(list.dump().substr(0, 80));
    EXPECT_FAILS(stun_server_urls(list), text);
  }
  // A bare string instead of an array, and a missing "urls", fail inside the JSON library before
  // the URL checks are reached.
  EXPECT_THROW(stun_server_urls(servers_with("stun:a")), Json::type_error);
  EXPECT_THROW(stun_server_urls(Json::array({Json::object()})), Json::out_of_range);
}

}  // namespace
}  // namespace pelmar
