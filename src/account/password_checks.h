#pragma once

#include <windows.h>

#include <wtsapi32.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"

// The sealed password box of a lock-screen enrollment, the check of a Windows password, and the
// budget of wrong passwords that keeps the Windows account from being locked out.
namespace pelmar {

// The host's short-lived X25519 key of one enrollment attempt. Wipes its private half.
struct EnrollmentKeyPair {
  static EnrollmentKeyPair generate();
  EnrollmentKeyPair() = default;
  EnrollmentKeyPair(const EnrollmentKeyPair&) = default;
  EnrollmentKeyPair& operator=(const EnrollmentKeyPair&) = default;
  ~EnrollmentKeyPair();

  std::array<std::uint8_t, 32> privateKey{};
  std::array<std::uint8_t, 32> publicKey{};
};

constexpr std::size_t kLockEnrollBoxMaxBytes = 2076;

// Strict base64 of at most `maxBytes`; nothing for empty text.
std::optional<Bytes> decode_base64_bounded(std::string_view text, std::size_t maxBytes);

// AES-256-GCM with a 16-byte tag after the output. A failed open leaves nothing behind.
std::optional<Bytes> aes_gcm_crypt(bool seal, ByteSpan key, ByteSpan additionalData, ByteSpan nonce,
                                   ByteSpan input);

// The key that a box for this host key and viewer is sealed with, from the two key halves.
std::optional<std::array<std::uint8_t, 32>> lock_enroll_box_key(ByteSpan ownPrivateKey,
                                                                ByteSpan ownPublicKey,
                                                                ByteSpan otherPublicKey,
                                                                const std::string& viewerKeyId);

// True when the box opened and held an acceptable password, which is then in `password`.
bool open_lock_enroll_box(const EnrollmentKeyPair& keys, const std::string& viewerKeyId,
                          std::string_view ephemeralKey, std::string_view box,
                          std::wstring& password);

enum PasswordCheck : int {
  kPasswordVerified = 0,
  kPasswordWrong = 1,
  kPasswordRestricted = 2,
  kPasswordLockedOut = 3,
  kPasswordUnavailable = 4,
};

// The detail of this thread's last check: 0, LogonUserW's error, or one of these.
enum : std::uint32_t {
  kNoPasswordOrSession = 0xE0000001,
  kNoSessionUser = 0xE0000002,
  kPasswordOfAnotherAccount = 0xE0000003,
};

PasswordCheck verifyWindowsPassword(const std::wstring& password);
std::uint32_t password_check_detail();

// Whether the session's user logs on with an empty password. Probes at most every 300 s.
bool windows_account_without_password();

struct LockoutBudget {
  std::int32_t attemptsPerEnrollment = 5;
  std::uint64_t failuresPerWindow = 7;
  std::uint64_t windowSeconds = 900;
};

// From the machine's account lockout policy; `threshold` is nothing when it cannot be read.
LockoutBudget lockout_budget_of(std::optional<DWORD> threshold, DWORD observationSeconds);
LockoutBudget read_lockout_budget();

// The wrong passwords that this process caused, for the whole process.
class PasswordFailureLog {
 public:
  static PasswordFailureLog& instance();

  bool allows(const LockoutBudget& budget, TimePoint now = monotonic_now());
  void record(TimePoint now = monotonic_now());

 private:
  std::mutex mutex_;
  std::deque<TimePoint> failures_;
};

std::wstring session_info_string(DWORD session, WTS_INFO_CLASS kind);
std::string session_user_name_utf8();

}  // namespace pelmar
