#include "account/password_checks.h"

#include <lm.h>
#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/sha.h>
#include <wtsapi32.h>

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handles.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr std::string_view kBoxLabel = "pelmar-windows-lock-enroll-v1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxPasswordUnits = 256;
constexpr std::uint64_t kDaySeconds = 86'400;
constexpr Seconds kProbeInterval{300};

thread_local std::uint32_t checkDetail = 0;

std::optional<DWORD> process_session() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
  return session;
}

Bytes user_sid_of(HANDLE token) {
  DWORD bytes = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
  if (bytes == 0 || bytes > 4096) return {};
  Bytes buffer(bytes);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), bytes, &bytes)) return {};
  return buffer;
}

bool same_user(HANDLE logon) {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return false;
  const Handle ownToken(own);
  const Bytes theirs = user_sid_of(logon);
  const Bytes ours = user_sid_of(own);
  if (theirs.empty() || ours.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

struct SessionUser {
  std::wstring user;
  std::wstring domain;
};

std::optional<SessionUser> session_user() {
  const std::optional<DWORD> session = process_session();
  if (!session || *session == 0) return std::nullopt;
  SessionUser found{session_info_string(*session, WTSUserName),
                    session_info_string(*session, WTSDomainName)};
  if (found.user.empty()) return std::nullopt;
  return found;
}

// LogonUserW's verdict on a password of the session's user; closes any token.
DWORD try_logon(const SessionUser& who, const wchar_t* password, bool* sameUser = nullptr) {
  HANDLE token = nullptr;
  const wchar_t* domain = who.domain.empty() ? L"." : who.domain.c_str();
  if (!LogonUserW(who.user.c_str(), domain, password, LOGON32_LOGON_INTERACTIVE,
                  LOGON32_PROVIDER_DEFAULT, &token)) {
    return GetLastError();
  }
  const Handle logon(token);
  if (sameUser) *sameUser = same_user(token);
  return ERROR_SUCCESS;
}

}  // namespace

EnrollmentKeyPair EnrollmentKeyPair::generate() {
  EnrollmentKeyPair keys;
  X25519_keypair(keys.publicKey.data(), keys.privateKey.data());
  return keys;
}

EnrollmentKeyPair::~EnrollmentKeyPair() { wipe(privateKey); }

std::optional<Bytes> decode_base64_bounded(std::string_view text, std::size_t maxBytes) {
  if (text.empty() || text.size() > 4 * ((maxBytes + 2) / 3)) return std::nullopt;
  std::optional<Bytes> bytes = try_base64_decode(text);
  if (!bytes || bytes->size() > maxBytes) return std::nullopt;
  return bytes;
}

std::optional<Bytes> aes_gcm_crypt(bool seal, ByteSpan key, ByteSpan additionalData, ByteSpan nonce,
                                   ByteSpan input) {
  if (key.size() != 32 || nonce.size() != kNonceBytes) return std::nullopt;
  if (!seal && input.size() < kTagBytes) return std::nullopt;
  bssl::ScopedEVP_AEAD_CTX context;
  if (!EVP_AEAD_CTX_init(context.get(), EVP_aead_aes_256_gcm(), key.data(), key.size(), kTagBytes,
                         nullptr)) {
    return std::nullopt;
  }
  Bytes output(input.size() + (seal ? kTagBytes : 0));
  std::size_t length = 0;
  const int done = seal ? EVP_AEAD_CTX_seal(context.get(), output.data(), &length, output.size(),
                                            nonce.data(), nonce.size(), input.data(), input.size(),
                                            additionalData.data(), additionalData.size())
                        : EVP_AEAD_CTX_open(context.get(), output.data(), &length, output.size(),
                                            nonce.data(), nonce.size(), input.data(), input.size(),
                                            additionalData.data(), additionalData.size());
  if (!done) {
    wipe(output);
    return std::nullopt;
  }
  output.resize(length);
  return output;
}

std::optional<std::array<std::uint8_t, 32>> lock_enroll_box_key(ByteSpan ownPrivateKey,
                                                                ByteSpan ownPublicKey,
                                                                ByteSpan otherPublicKey,
                                                                const std::string& viewerKeyId) {
  if (ownPrivateKey.size() != 32 || ownPublicKey.size() != 32 || otherPublicKey.size() != 32) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> shared{};
  std::array<std::uint8_t, 32> key{};
  const WipeOnExit wipeShared(shared);
  // X25519 fails on a point of small order, whose secret would be all zeros.
  if (!X25519(shared.data(), ownPrivateKey.data(), otherPublicKey.data())) return std::nullopt;
  std::string id = viewerKeyId;
  std::ranges::transform(id, id.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  Bytes saltInput;
  const auto append = [&saltInput](ByteSpan part) {
    saltInput.insert(saltInput.end(), part.begin(), part.end());
  };
  append(bytes_of(kBoxLabel));
  append(bytes_of(id));
  append(ownPublicKey);
  append(otherPublicKey);
  const Sha256Digest salt = sha256(saltInput);
  if (!HKDF(key.data(), key.size(), EVP_sha256(), shared.data(), shared.size(), salt.data(),
            salt.size(), bytes_of(kBoxLabel).data(), kBoxLabel.size())) {
    wipe(key);
    return std::nullopt;
  }
  return key;
}

bool open_lock_enroll_box(const EnrollmentKeyPair& keys, const std::string& viewerKeyId,
                          std::string_view ephemeralKey, std::string_view box,
                          std::wstring& password) {
  const std::optional<Bytes> other = decode_base64_bounded(ephemeralKey, 32);
  std::optional<Bytes> sealed = decode_base64_bounded(box, kLockEnrollBoxMaxBytes);
  if (!other || other->size() != 32 || !sealed || sealed->size() <= kNonceBytes + kTagBytes) {
    return false;
  }
  std::optional<std::array<std::uint8_t, 32>> key =
      lock_enroll_box_key(keys.privateKey, keys.publicKey, *other, viewerKeyId);
  if (!key) return false;
  std::string id = viewerKeyId;
  std::ranges::transform(id, id.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const ByteSpan all(*sealed);
  std::optional<Bytes> plain =
      aes_gcm_crypt(false, *key, bytes_of(id), all.first(kNonceBytes), all.subspan(kNonceBytes));
  wipe(*key);
  if (!plain) return false;
  const WipeOnExit wipePlain(*plain);
  if (plain->empty() || plain->size() > kMaxPasswordBytes ||
      std::ranges::find(*plain, std::uint8_t{0}) != plain->end()) {
    return false;
  }
  std::wstring wide;
  try {
    wide = utf8_to_wide_strict(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  } catch (const std::exception&) {
    return false;
  }
  if (wide.empty() || wide.size() > kMaxPasswordUnits) {
    wipe(wide);
    return false;
  }
  wipe(password);
  password = std::move(wide);
  return true;
}

PasswordCheck verifyWindowsPassword(const std::wstring& password) {
  checkDetail = 0;
  const std::optional<DWORD> session = process_session();
  if (password.empty() || !session || *session == 0) {
    checkDetail = kNoPasswordOrSession;
    return kPasswordUnavailable;
  }
  const SessionUser who{session_info_string(*session, WTSUserName),
                        session_info_string(*session, WTSDomainName)};
  if (who.user.empty()) {
    checkDetail = kNoSessionUser;
    return kPasswordUnavailable;
  }
  bool sameUser = false;
  const DWORD error = try_logon(who, password.c_str(), &sameUser);
  if (error == ERROR_SUCCESS) {
    if (sameUser) return kPasswordVerified;
    checkDetail = kPasswordOfAnotherAccount;
    return kPasswordUnavailable;
  }
  checkDetail = error;
  switch (error) {
    case ERROR_LOGON_FAILURE:
      return kPasswordWrong;
    case ERROR_ACCOUNT_RESTRICTION:
      return kPasswordRestricted;
    case ERROR_ACCOUNT_LOCKED_OUT:
      return kPasswordLockedOut;
    default:
      return kPasswordUnavailable;
  }
}

std::uint32_t password_check_detail() { return checkDetail; }

bool windows_account_without_password() {
  enum class Verdict { unknown, hasPassword, noPassword };
  static std::mutex mutex;
  static Verdict verdict = Verdict::unknown;
  static std::optional<TimePoint> nextProbe;
  const std::lock_guard lock(mutex);
  if (verdict == Verdict::hasPassword) return false;
  if (nextProbe && monotonic_now() < *nextProbe) return verdict == Verdict::noPassword;

  const std::optional<SessionUser> who = session_user();
  if (!who) return false;
  if (preferences_key().readDword(L"ProfilePasswordSet").valueOr(0) == 1) {
    verdict = Verdict::hasPassword;
    return false;
  }
  PasswordFailureLog& log = PasswordFailureLog::instance();
  if (!log.allows(read_lockout_budget())) return false;
  const DWORD error = try_logon(*who, L"");
  nextProbe = monotonic_now() + kProbeInterval;
  if (error == ERROR_SUCCESS || error == ERROR_ACCOUNT_RESTRICTION) {
    verdict = Verdict::noPassword;
    return true;
  }
  if (error == ERROR_LOGON_FAILURE) {
    verdict = Verdict::hasPassword;
    log.record();
    (void)preferences_key().writeDword(L"ProfilePasswordSet", 1);
    return false;
  }
  verdict = Verdict::unknown;
  return false;
}

LockoutBudget lockout_budget_of(std::optional<DWORD> threshold, DWORD observationSeconds) {
  if (!threshold) return {5, 7, 900};
  if (*threshold == 0) return {5, 10, 900};
  const std::int64_t allowed = *threshold > 3 ? std::int64_t{*threshold} - 3 : 0;
  return {static_cast<std::int32_t>(std::min<std::int64_t>(allowed, 5)),
          static_cast<std::uint64_t>(std::min<std::int64_t>(allowed, 10)),
          std::max<std::uint64_t>(observationSeconds, 900)};
}

LockoutBudget read_lockout_budget() {
  BYTE* buffer = nullptr;
  if (NetUserModalsGet(nullptr, 3, &buffer) != NERR_Success || !buffer) {
    if (buffer) NetApiBufferFree(buffer);
    return lockout_budget_of(std::nullopt, 0);
  }
  const auto* policy = reinterpret_cast<const USER_MODALS_INFO_3*>(buffer);
  const LockoutBudget budget = lockout_budget_of(policy->usrmod3_lockout_threshold,
                                                 policy->usrmod3_lockout_observation_window);
  NetApiBufferFree(buffer);
  return budget;
}

PasswordFailureLog& PasswordFailureLog::instance() {
  static PasswordFailureLog log;
  return log;
}

bool PasswordFailureLog::allows(const LockoutBudget& budget, TimePoint now) {
  const std::lock_guard lock(mutex_);
  const Seconds window{std::min(budget.windowSeconds, kDaySeconds)};
  std::erase_if(failures_, [&](TimePoint at) { return now - at > window; });
  return budget.attemptsPerEnrollment > 0 && budget.failuresPerWindow > 0 &&
         failures_.size() < budget.failuresPerWindow;
}

void PasswordFailureLog::record(TimePoint now) {
  const std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](TimePoint at) { return now - at > Seconds{kDaySeconds}; });
  failures_.push_back(now);
}

std::wstring session_info_string(DWORD session, WTS_INFO_CLASS kind) {
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, kind, &buffer, &bytes) ||
      !buffer) {
    return {};
  }
  std::wstring text(buffer);
  WTSFreeMemory(buffer);
  return text;
}

std::string session_user_name_utf8() {
  const std::optional<DWORD> session = process_session();
  if (!session) return {};
  return wide_to_utf8_or_empty(session_info_string(*session, WTSUserName));
}

}  // namespace pelmar
