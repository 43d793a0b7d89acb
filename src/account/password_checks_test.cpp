#include "account/password_checks.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace pelmar {
namespace {

const std::string kViewerId(64, 'a');

struct Sealed {
  std::string key;
  std::string box;
};

// What a viewer sends: a box sealed to the host's key for `sealedFor`.
Sealed seal(const EnrollmentKeyPair& host, const Bytes& plain, const std::string& sealedFor) {
  const EnrollmentKeyPair viewer = EnrollmentKeyPair::generate();
  // Both ends reach the same secret, so the host's side of the derivation stands in for the
  // viewer's here; the scripted viewer of the scenarios derives it on its own.
  const auto boxKey =
      lock_enroll_box_key(host.privateKey, host.publicKey, viewer.publicKey, sealedFor);
  const Bytes nonce(12, 7);
  const auto sealed = aes_gcm_crypt(true, *boxKey, bytes_of(sealedFor), nonce, plain);
  Bytes box = nonce;
  box.insert(box.end(), sealed->begin(), sealed->end());
  return {base64_encode(viewer.publicKey), base64_encode(box)};
}

Bytes text(std::string_view value) { return {value.begin(), value.end()}; }

TEST(LockEnrollBox, OpensOnlyAnAcceptablePasswordSealedForThisViewer) {
  const EnrollmentKeyPair host = EnrollmentKeyPair::generate();
  const struct {
    Bytes plain;
    std::string sealedFor;
    bool opens;
  } cases[] = {
      {text("p"), kViewerId, true},
      {text("비밀번호"), kViewerId, true},
      {Bytes(256, 'x'), kViewerId, true},
      {Bytes(1025, 'x'), kViewerId, false},
      {{'a', 0, 'b'}, kViewerId, false},
      {{0xC3, 0x28}, kViewerId, false},
      {Bytes(257, 'x'), kViewerId, false},
      // The host always binds the lower-case id.
      {text("p"), std::string(64, 'A'), false},
      {text("p"), std::string(64, 'b'), false},
  };
  for (const auto& each : cases) {
    const Sealed sealed = seal(host, each.plain, each.sealedFor);
    std::wstring password;
    EXPECT_EQ(open_lock_enroll_box(host, kViewerId, sealed.key, sealed.box, password), each.opens)
        << &each - cases;
    if (each.opens) EXPECT_FALSE(password.empty());
  }
}

TEST(LockEnrollBox, RefusesBrokenBoxesAndKeys) {
  const EnrollmentKeyPair host = EnrollmentKeyPair::generate();
  const Sealed good = seal(host, text("p"), kViewerId);
  Bytes box = *try_base64_decode(good.box);
  ASSERT_EQ(box.size(), 29U);
  std::wstring password;
  ASSERT_TRUE(open_lock_enroll_box(host, kViewerId, good.key, good.box, password));
  EXPECT_EQ(password, L"p");

  Bytes tampered = box;
  tampered[12] ^= 1;
  const Bytes key = *try_base64_decode(good.key);
  const std::string cases[][2] = {
      {good.key, base64_encode(tampered)},
      {good.key, base64_encode(ByteSpan(box).first(28))},
      {base64_encode(ByteSpan(key).first(31)), good.box},
      {base64_encode(Bytes(33, 1)), good.box},
      {good.key, base64_encode(Bytes(2077, 1))},
      {good.key, good.box + "\n"},
      {"", good.box},
  };
  for (const auto& [ephemeral, sealed] : cases) {
    EXPECT_FALSE(open_lock_enroll_box(host, kViewerId, ephemeral, sealed, password))
        << ephemeral << " " << sealed.size();
  }
  // Another host's key cannot open it.
  EXPECT_FALSE(
      open_lock_enroll_box(EnrollmentKeyPair::generate(), kViewerId, good.key, good.box, password));
}

TEST(LockoutBudget, FollowsTheMachinesPolicy) {
  const struct {
    std::optional<DWORD> threshold;
    DWORD window;
    LockoutBudget expected;
  } cases[] = {
      {std::nullopt, 0, {5, 7, 900}}, {0, 1800, {5, 10, 900}}, {5, 0, {2, 2, 900}},
      {20, 1800, {5, 10, 1800}},      {3, 900, {0, 0, 900}},   {1, 60, {0, 0, 900}},
  };
  for (const auto& each : cases) {
    const LockoutBudget budget = lockout_budget_of(each.threshold, each.window);
    EXPECT_EQ(budget.attemptsPerEnrollment, each.expected.attemptsPerEnrollment) << &each - cases;
    EXPECT_EQ(budget.failuresPerWindow, each.expected.failuresPerWindow) << &each - cases;
    EXPECT_EQ(budget.windowSeconds, each.expected.windowSeconds) << &each - cases;
  }
}

TEST(PasswordFailureLog, CountsTheFailuresWithinTheWindow) {
  PasswordFailureLog log;
  const LockoutBudget budget{2, 2, 900};
  const TimePoint start = monotonic_now();
  EXPECT_TRUE(log.allows(budget, start));
  log.record(start);
  log.record(start + Seconds(10));
  EXPECT_FALSE(log.allows(budget, start + Seconds(20)));
  EXPECT_TRUE(log.allows(budget, start + Seconds(901)));
  EXPECT_FALSE(log.allows({0, 2, 900}, start + Seconds(2000)));
  // A window over a day counts one day.
  log.record(start + Seconds(3000));
  log.record(start + Seconds(3001));
  EXPECT_TRUE(log.allows({2, 2, 200'000}, start + Seconds(3001 + 86'401)));
}

TEST(DecodeBase64Bounded, IsStrictAndBounded) {
  EXPECT_EQ(decode_base64_bounded("", 32), std::nullopt);
  EXPECT_EQ(decode_base64_bounded("YQ", 32), std::nullopt);
  EXPECT_EQ(decode_base64_bounded("Y Q==", 32), std::nullopt);
  EXPECT_EQ(decode_base64_bounded("YQ==", 32), (Bytes{'a'}));
  EXPECT_EQ(decode_base64_bounded(base64_encode(Bytes(33, 0)), 32), std::nullopt);
}

}  // namespace
}  // namespace pelmar
