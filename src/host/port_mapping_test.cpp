#include "host/port_mapping.h"

#include <gmock/gmock.h>

#include <string>

namespace pelmar {
namespace {

using std::chrono::seconds;
using Bytes8 = std::vector<std::uint8_t>;

constexpr std::uint32_t kLocal = 0xC0A8'010A;          // 192.168.1.10
constexpr std::uint32_t kDocumentation = 0xCB00'7101;  // 203.0.113.1
constexpr std::uint32_t kReal = 0x5DB8'D822;           // 93.184.216.34
constexpr EndpointKey kKey = endpoint_key(kLocal, 50000);
constexpr PcpNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// What a gateway answers to the request: the request with the response bit, the lifetime
// granted, and the external endpoint where the suggestion was.
Bytes8 pcp_answer(std::uint32_t external, std::uint16_t port, std::uint32_t lifetime) {
  Bytes8 answer = pcp_map_request(kKey, kNonce, lifetime, external, port);
  answer[1] |= 0x80;
  return answer;
}

TEST(PcpMap, LaysOutTheRequestAsTheGatewayReadsIt) {
  const Bytes8 fresh = pcp_map_request(kKey, kNonce, 120, 0, 0);
  ASSERT_EQ(fresh.size(), 60u);
  const Bytes8 head = {2, 1, 0, 0, 0, 0, 0,    120,  0,   0,   0, 0,
                       0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), fresh.begin()));
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), fresh.begin() + 24));
  EXPECT_EQ(fresh[36], 17);
  Bytes8 tail(23, 0);  // no suggested endpoint
  tail[3] = 0xC3;      // 50000
  tail[4] = 0x50;
  EXPECT_EQ(Bytes8(fresh.begin() + 37, fresh.end()), tail);

  // A renewal suggests the endpoint it has.
  const Bytes8 renewal = pcp_map_request(kKey, kNonce, 0, kReal, 40000);
  EXPECT_EQ(Bytes8(renewal.begin() + 42, renewal.end()),
            Bytes8({0x9C, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 93, 184, 216, 34}));
}

TEST(PcpMap, TakesOnlyAnAnswerToItsOwnRequest) {
  const auto granted = pcp_map_response(pcp_answer(kReal, 40000, 90), kKey, kNonce);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->externalAddress, kReal);
  EXPECT_EQ(granted->externalPort, 40000);
  EXPECT_EQ(granted->lifetime, 90u);

  const auto broken = [](auto change) {
    Bytes8 answer = pcp_answer(kReal, 40000, 90);
    change(answer);
    return pcp_map_response(answer, kKey, kNonce).has_value();
  };
  EXPECT_FALSE(broken([](Bytes8& a) { a.resize(59); }));
  EXPECT_TRUE(broken([](Bytes8& a) { a.resize(1100); }));  // options may follow
  EXPECT_FALSE(broken([](Bytes8& a) { a[0] = 1; }));
  EXPECT_FALSE(broken([](Bytes8& a) { a[1] = 1; }));    // our own request echoed
  EXPECT_FALSE(broken([](Bytes8& a) { a[3] = 2; }));    // NOT_AUTHORIZED
  EXPECT_FALSE(broken([](Bytes8& a) { a[30] ^= 1; }));  // another nonce
  EXPECT_FALSE(broken([](Bytes8& a) { a[36] = 6; }));   // TCP
  EXPECT_FALSE(broken([](Bytes8& a) { a[41] ^= 1; }));  // another internal port
  EXPECT_FALSE(broken([](Bytes8& a) { a[42] = a[43] = 0; }));
  EXPECT_FALSE(broken([](Bytes8& a) { a[4] = a[5] = a[6] = a[7] = 0; }));
  EXPECT_FALSE(broken([](Bytes8& a) { a[44] = 0x20; }));  // an IPv6 address
  EXPECT_FALSE(broken([](Bytes8& a) { a[55] = 0; }));
  // Behind another NAT, or a documentation address.
  EXPECT_FALSE(pcp_map_response(pcp_answer(0x0A00'0001, 40000, 90), kKey, kNonce));
  EXPECT_FALSE(pcp_map_response(pcp_answer(kDocumentation, 40000, 90), kKey, kNonce));
}

TEST(NatPmp, AsksForTheAddressThenTheMapping) {
  EXPECT_EQ(natpmp_address_request(), Bytes8({0, 0}));
  EXPECT_EQ(natpmp_address_response(Bytes8({0, 0x80, 0, 0, 0, 0, 0, 9, 93, 184, 216, 34})), kReal);
  for (const Bytes8& wrong : {
           Bytes8({0, 0x80, 0, 0, 0, 0, 0, 9, 93, 184, 216}),         // short
           Bytes8({0, 0x80, 0, 0, 0, 0, 0, 9, 93, 184, 216, 34, 0}),  // long
           Bytes8({1, 0x80, 0, 0, 0, 0, 0, 9, 93, 184, 216, 34}),
           Bytes8({0, 0x81, 0, 0, 0, 0, 0, 9, 93, 184, 216, 34}),
           Bytes8({0, 0x80, 0, 3, 0, 0, 0, 9, 93, 184, 216, 34}),
           Bytes8({0, 0x80, 0, 0, 0, 0, 0, 9, 10, 0, 0, 1}),  // behind another NAT
       }) {
    EXPECT_FALSE(natpmp_address_response(wrong)) << testing::PrintToString(wrong);
  }

  EXPECT_EQ(natpmp_map_request(kKey, 40000, 120),
            Bytes8({0, 1, 0, 0, 0xC3, 0x50, 0x9C, 0x40, 0, 0, 0, 120}));
  const Bytes8 answer = {0, 0x81, 0, 0, 0, 0, 0, 9, 0xC3, 0x50, 0x9C, 0x41, 0, 0, 0, 60};
  const auto granted = natpmp_map_response(answer, kKey);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->externalPort, 40001);
  EXPECT_EQ(granted->lifetime, 60u);
  for (auto [at, value] : {std::pair{0, 1}, {1, 0x82}, {3, 1}, {9, 0x51}, {10, 0}, {15, 0}}) {
    Bytes8 wrong = answer;
    wrong[at] = static_cast<std::uint8_t>(value);
    if (at == 10) wrong[11] = 0;
    if (at == 15) wrong[14] = 0;
    EXPECT_FALSE(natpmp_map_response(wrong, kKey)) << at;
  }
  EXPECT_FALSE(natpmp_map_response(Bytes8(answer.begin(), answer.end() - 1), kKey));
}

TEST(RefreshDelay, IsHalfTheLeaseWithinOneSecondAndOneMinute) {
  for (auto [lifetime, delay] :
       {std::pair{120u, 60}, {3u, 1}, {1u, 1}, {0u, 1}, {90u, 45}, {4'000'000'000u, 60}}) {
    EXPECT_EQ(refresh_delay(lifetime), seconds(delay)) << lifetime;
  }
}

TEST(EndpointClaim, LetsOneMappingAtATimeUseAnEndpointThroughAGateway) {
  constexpr std::uint32_t gateway = 0xC0A8'0101, other = 0xC0A8'0201;
  EndpointClaim first = claim_endpoint(gateway, kKey);
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim_endpoint(gateway, kKey));
  EXPECT_TRUE(claim_endpoint(other, kKey));
  EXPECT_TRUE(claim_endpoint(gateway, endpoint_key(kLocal, 50001)));
  first.reset();
  EXPECT_TRUE(claim_endpoint(gateway, kKey));
}

class Mailbox : public testing::Test {
 protected:
  const std::chrono::steady_clock::time_point now{seconds(1000)};
  MappingMailbox mailbox;

  PublishedMapping mapping(EndpointKey key, std::uint64_t generation, std::uint16_t port = 40000) {
    return {key, kReal, port, generation, now + seconds(120)};
  }
};

TEST_F(Mailbox, TakesAtMostFourPrivateEndpoints) {
  EXPECT_FALSE(mailbox.addCandidate({endpoint_key(0x6440'0001, 5000), 1}));  // 100.64.0.1
  EXPECT_FALSE(mailbox.addCandidate({endpoint_key(kLocal, 0), 1}));
  EXPECT_FALSE(mailbox.addCandidate({kKey, 0}));
  EXPECT_TRUE(mailbox.candidates().empty());
  for (std::uint16_t port = 1; port <= 4; ++port)
    EXPECT_TRUE(mailbox.addCandidate({endpoint_key(0x0A00'0005, port), 1}));
  EXPECT_FALSE(mailbox.addCandidate({kKey, 1}));
  EXPECT_TRUE(mailbox.addCandidate({endpoint_key(0x0A00'0005, 2), 7}));
  EXPECT_EQ(mailbox.candidates().size(), 4u);
  EXPECT_EQ(mailbox.candidates()[1], (MappingCandidate{endpoint_key(0x0A00'0005, 2), 7}));
  mailbox.removeCandidate(endpoint_key(0x0A00'0005, 1));
  mailbox.removeCandidate(endpoint_key(0x0A00'0005, 4));
  // In the order of address, then port.
  EXPECT_TRUE(mailbox.addCandidate({endpoint_key(0x0A00'0004, 9), 1}));
  EXPECT_TRUE(mailbox.addCandidate({endpoint_key(0x0A00'0006, 1), 1}));
  std::vector<EndpointKey> order;
  for (const MappingCandidate& candidate : mailbox.candidates()) order.push_back(candidate.key);
  EXPECT_EQ(order,
            (std::vector<EndpointKey>{endpoint_key(0x0A00'0004, 9), endpoint_key(0x0A00'0005, 2),
                                      endpoint_key(0x0A00'0005, 3), endpoint_key(0x0A00'0006, 1)}));
  mailbox.stop();
  EXPECT_FALSE(mailbox.addCandidate({kKey, 1}));
  EXPECT_TRUE(mailbox.candidates().empty());
}

TEST_F(Mailbox, HandsEachMappingOverOnce) {
  mailbox.addCandidate({kKey, 1});
  MappingMailbox::LastPublished last;
  mailbox.publish(mapping(kKey, 1), now, last);
  mailbox.publish(mapping(kKey, 1), now, last);  // renewed, unchanged
  const auto taken = mailbox.takeMappings(now);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].externalPort, 40000);
  EXPECT_TRUE(mailbox.takeMappings(now).empty());

  mailbox.publish(mapping(kKey, 1, 40001), now, last);  // the gateway moved it
  EXPECT_EQ(mailbox.takeMappings(now).size(), 1u);
  // Expired by the time the owner looks.
  mailbox.publish(mapping(kKey, 1, 40002), now, last);
  EXPECT_TRUE(mailbox.takeMappings(now + seconds(120)).empty());
}

TEST_F(Mailbox, DropsWhatNoLongerMatchesTheCandidates) {
  MappingMailbox::LastPublished last, other;
  const EndpointKey second = endpoint_key(kLocal, 50001);
  mailbox.addCandidate({kKey, 1});
  mailbox.addCandidate({second, 1});
  mailbox.publish(mapping(kKey, 1), now, last);
  mailbox.clear();
  EXPECT_TRUE(mailbox.takeMappings(now).empty());

  // Published for the old generation after an ICE restart.
  mailbox.addCandidate({kKey, 2});
  mailbox.publish(mapping(kKey, 1), now, last);
  EXPECT_TRUE(mailbox.takeMappings(now).empty());
  mailbox.publish(mapping(kKey, 2), now, last);
  mailbox.addCandidate({second, 2});
  mailbox.publish(mapping(second, 2, 40001), now, other);
  mailbox.removeCandidate(kKey);
  const auto taken = mailbox.takeMappings(now);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].local, second);
}

TEST_F(Mailbox, HoldsAtMostSixteen) {
  mailbox.addCandidate({kKey, 1});
  for (std::uint16_t port = 1; port <= 20; ++port) {
    MappingMailbox::LastPublished last;
    mailbox.publish(mapping(kKey, 1, port), now, last);
  }
  EXPECT_EQ(mailbox.takeMappings(now).size(), 16u);
}

TEST(UpnpUrls, AreUsedOnlyWhenPlainHttpOnTheGatewaysOwnAddress) {
  constexpr std::uint32_t gateway = 0x0A4D'0001;  // 10.77.0.1
  const std::string longPath = "http://10.77.0.1:5000/" + std::string(2048, 'a');
  const struct {
    const char* url;
    bool used;
  } cases[] = {
      {"http://10.77.0.1:5000/rootDesc.xml", true},
      {"http://10.77.0.1/ctl/IPConn", true},
      {"https://10.77.0.1:5000/rootDesc.xml", false},
      {"http://10.77.0.2:5000/rootDesc.xml", false},
      {"http://10.77.0.10:5000/rootDesc.xml", false},
      {"http://10.77.0.1.example:5000/rootDesc.xml", false},
      {"http://user@10.77.0.1:5000/rootDesc.xml", false},
      {"http://user:secret@10.77.0.1:5000/rootDesc.xml", false},
      {"http://010.077.000.001:5000/rootDesc.xml", false},
      {"ftp://10.77.0.1/rootDesc.xml", false},
      {"/rootDesc.xml", false},
      {"http://10.77.0.1:5000/\xC3\x28", false},
      {"", false},
      {nullptr, false},
      {longPath.c_str(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_host_is_gateway(c.url, gateway), c.used) << (c.url ? c.url : "(none)");
  EXPECT_TRUE(url_host_is_gateway(longPath.substr(0, 2048).c_str(), gateway));
}

TEST(UpnpNumbers, TakeOnlyPlainDecimalsInRange) {
  EXPECT_EQ(upnp_port("49152"), 49152);
  EXPECT_EQ(upnp_port("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", " 80", "80a", "0x50", "00000000080000"})
    EXPECT_EQ(upnp_port(bad), std::nullopt) << bad;
  EXPECT_EQ(upnp_port("0000000080"), 80);
  EXPECT_EQ(upnp_lease("120"), 120u);
  EXPECT_EQ(upnp_lease("604800"), 604800u);
  // Longer than a week, malformed or more than ten digits: no lease.
  for (const char* bad : {"604801", "", "12s", "99999999999", "4294967296"})
    EXPECT_EQ(upnp_lease(bad), 0u) << bad;
}

}  // namespace
}  // namespace pelmar
