#include <gmock/gmock.h>

#include "base/testing.h"
#include "host/first_attempt.h"
#include "host/ice_rules.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Verdict = FirstAttempt::Verdict;
using testing::ElementsAre;

TEST(FirstAttempt, CandidatesWithoutResponsesBuyOnlyThreeSeconds) {
  FirstAttempt attempt;
  std::vector<int> restarts;
  attempt.markOffer(TimePoint(0s));
  for (int second = 1; !attempt.expired(TimePoint(Seconds(second))); ++second) {
    const TimePoint now{Seconds(second)};
    attempt.markCandidate(now);
    if (attempt.decide(now) == Verdict::wait) continue;
    restarts.push_back(second);
    attempt.markOffer(now);
  }
  EXPECT_THAT(restarts, ElementsAre(11, 26, 47));
  EXPECT_TRUE(attempt.expired(TimePoint(120s)));
}

TEST(FirstAttempt, ResponsesKeepItWaitingAndTheFourthFailureEndsIt) {
  FirstAttempt attempt;
  attempt.markOffer(TimePoint(0s));
  attempt.markResponses(2, TimePoint(7s));
  attempt.markResponses(2, TimePoint(14s));
  EXPECT_EQ(attempt.decide(TimePoint(14s)), Verdict::wait);
  for (const Verdict verdict : {Verdict::restartAfterFailure, Verdict::restartAfterFailure,
                                Verdict::restartAfterFailure, Verdict::giveUp}) {
    attempt.setFailed(true);
    EXPECT_EQ(attempt.decide(TimePoint(14s)), verdict);
  }
}

TEST(IceRules, OnlyStunServersAreTakenAndDefaultsAreNotRepeated) {
  const std::string defaults[] = {"stun:a", "stun:b"};
  const auto urls = [&](const char* text) { return ice_server_urls(Json::parse(text), defaults); };
  EXPECT_THAT(urls(R"([{"urls":["stun:c","stun:a"]}])"),
              ElementsAre(ElementsAre("stun:c", "stun:a"), ElementsAre("stun:b")));
  EXPECT_FAILS(urls(R"([{"urls":["turn:a"]}])"), "Invalid ICE URL");
  EXPECT_FAILS(urls(R"([{"urls":[]}])"), "Invalid ICE server URLs");
  EXPECT_FAILS(urls("{}"), "Invalid ICE servers");
}

TEST(IceRules, AMappingBehindAnotherRouterIsNotPublic) {
  for (const std::uint32_t address :
       {0x6440'0102u, 0xC0A8'0101u, 0xAC1F'FFFFu, 0xC613'0001u, 0xF000'0001u}) {
    EXPECT_FALSE(is_public_ipv4(address)) << std::hex << address;
  }
  for (const std::uint32_t address : {0x6480'0001u, 0xAC20'0001u, 0xDF00'0001u}) {
    EXPECT_TRUE(is_public_ipv4(address)) << std::hex << address;
  }
}

}  // namespace
}  // namespace pelmar
