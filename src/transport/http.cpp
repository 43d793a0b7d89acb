/*
 * Sends signed JSON requests to the account service and keeps the access token fresh. An account
 * request first passes through refresh and then send, which builds the headers, exchanges the
 * data, corrects clock_ from the response and may repeat once. A rejected credential sets
 * loginRequiredAgain_, after which refresh throws before anything is sent. Tokens from a refresh
 * and from a sign-in both end in storeTokens, which clears that flag only after the record is
 * saved. Expiry checks and proofs use the service's time, not this PC's.
 */
#include "transport/http.h"

#include <cstdlib>
#include <format>

#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/trace.h"
#include "base/trace_event_store.h"
#include "base/unicode.h"
#include "transport/account_store.h"
#include "transport/errors.h"
#include "transport/service_connection.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

constexpr const char* kRefreshPath = "/v1/refresh";
constexpr std::string_view kStaleRequest = "stale_request";
constexpr ServiceTime kRefreshMarginSeconds = 120;

// A body that cannot be read or parsed, or has no "error" string, still gives a word made from the
// status: 502 becomes "Account request failed (502)".
std::string error_word(HINTERNET request, int status) {
  std::optional<std::string> word;
  ignore_failure([&] {
    word = json_string(parse_json(read_response_body(request), kMaxResponseBytes), "error");
  });
  return word.value_or(std::format("Account request failed ({})", status));
}

// A 401 with the stale word is about the time in the proof, not about the credential, so it does
// not end the sign-in. A revoked device does so under whatever status it comes.
bool rejects_credential(const APIError& error) {
  return (error.status() == http_status::kUnauthorized && error.word() != kStaleRequest) ||
         error.word() == "device_revoked";
}

}  // namespace

std::string sign_with_key_pair(const KeyPair& keys, std::string_view text) {
  Signature signature{};
  // A signer that throws and one that fails quietly must look alike to callers, so the exception
  // is turned into this one message.
  require(ignore_failure([&] { signature = keys.sign(bytes_of(text)); }), "Device signing failed");
  return base64_encode(signature);
}

HTTP::HTTP(AccountStore& store)
    : store_(store), connection_(std::make_unique<ServiceConnection>()) {
  const AccountRecord& record = store.record();
  // The first request already needs a signed time, before a response has set the clock, so the
  // offset from the last saved record stands in. With an offset of -40 and a PC time of 1000, the
  // clock starts at 960.
  const Json& latest = record.pendingLogin.is_object() ? record.pendingLogin : record.credential;
  if (const auto offset = json_int64(latest, "localClockOffset")) {
    clock_.set(unix_seconds() + *offset);
  }
}

HTTP::~HTTP() = default;

bool HTTP::signedIn() const { return store_.hasCredential() && !loginRequiredAgain_; }

Json HTTP::request(std::string_view method, const std::string& path, const Json& body,
                   Credentials credentials) {
  const bool authorized = credentials == Credentials::account;
  // The refresh request comes through here too; without the path test it would call refresh again
  // without end.
  if (authorized && path != kRefreshPath) refresh();
  std::string text = body.is_null() ? "" : body.dump();
  // A refresh carries tokens in both directions, so the body and the reply are wiped on every way
  // out, exceptions included.
  const WipeOnExit wipeText(text);
  try {
    std::string reply = send(method, path, text, credentials, /*allowRetry=*/true);
    const WipeOnExit wipeReply(reply);
    return reply.empty() ? Json::object() : parse_json(reply, kMaxResponseBytes);
  } catch (const APIError& error) {
    // A request with only a device proof does not show the stored token, so its refusal leaves the
    // flag alone.
    if (authorized && rejects_credential(error)) loginRequiredAgain_ = true;
    throw;
  }
}

std::string HTTP::send(std::string_view method, const std::string& path, const std::string& body,
                       Credentials credentials, bool allowRetry) {
  require(path.starts_with("/v1/") && is_safe_path(path), "Invalid account path");
  const WinHttpHandle request = connection_->openRequest(method, path);
  require(bool(request), kNetworkUnavailable);
  // The proof covers this method and path, so it would not fit the target of a redirect.
  require(forbid_redirects(request.get()) && set_timeouts(request.get()),
          "Cannot configure account request");

  // Taken before the response corrects the clock, so that the retry test can see how far the time
  // has moved.
  const ServiceTime sentAt = now();
  std::wstring block = headers(method, path, body, credentials);
  const WipeOnExit wipeBlock(block);
  if (!exchange(request.get(), block, body)) {
    trace_event(ConnectionEvent::accountTransportFailure, static_cast<int>(GetLastError()));
    throw AccountTransportError("Account server connection failed");
  }
  const std::optional<int> status = response_status(request.get());
  require(status.has_value(), "Invalid server response");
  // Comes before the status is examined, because a refusal must correct the clock as well.
  const bool clockSynced = sync_service_clock(clock_, request.get());
  if (*status / 100 == 2) return read_response_body(request.get());

  // The body can be read only once, and both the retry test and the APIError need its word. If the
  // clock moves from 1000 to 1300, a stale request is repeated; a move of one second or less would
  // hardly change the proof.
  const std::string word = error_word(request.get(), *status);
  // The refusal itself has just corrected the clock, so a new proof will do.
  if (allowRetry && *status == http_status::kUnauthorized && word == kStaleRequest &&
      credentials != Credentials::none && clockSynced && std::abs(now() - sentAt) > 1) {
    // By the corrected clock the token may have run out, and sending it would sign this PC out.
    if (credentials == Credentials::account && path != kRefreshPath) refresh();
    // The second call builds new headers with the corrected time and a new nonce. With allowRetry
    // false, it cannot repeat again.
    return send(method, path, body, credentials, /*allowRetry=*/false);
  }
  trace_event(ConnectionEvent::accountHttpStatus, *status);
  trace_event(ConnectionEvent::accountErrorCode, account_error_code(word));
  throw APIError(word, *status, response_retry_after(request.get()));
}

std::wstring HTTP::headers(std::string_view method, std::string_view path, std::string_view body,
                           Credentials credentials) const {
  const AccountRecord& record = store_.record();
  std::string block = "Content-Type: application/json\r\n";
  const WipeOnExit wipeBlock(block);
  if (credentials == Credentials::account) {
    require(store_.hasCredential(), "Account login required");
    const auto& token = record.credential.at("accessToken").get_ref<const std::string&>();
    // Room for the rest, so that growing leaves no copy of the token behind.
    block.reserve(token.size() + 512);
    block.append("Authorization: Bearer ").append(token).append("\r\n");
  }
  if (credentials != Credentials::none) {
    const ServiceTime time = now();
    const std::string nonce = ascii_lower(new_session_id());
    // Only a device proof under the browser login path is signed with browserKeys. With
    // Credentials::account the device keys sign, whatever the path.
    const bool signingIn =
        credentials == Credentials::deviceProof && path.starts_with("/v1/login/browser/");
    // The signed text joins method, path, body hash, time and nonce with newlines, and the same
    // time and nonce go into the headers. The body must therefore be exactly the text that is
    // sent, and a changed path or body needs new headers.
    const std::string proof = sign_with_key_pair(
        signingIn ? record.browserKeys : record.deviceKeys,
        std::format("{}\n{}\n{}\n{}\n{}", method, path, sha256_hex(bytes_of(body)), time, nonce));
    block += std::format("X-Device-Time: {}\r\nX-Device-Nonce: {}\r\nX-Device-Proof: {}\r\n", time,
                         nonce, proof);
  }
  return utf8_to_wide(block);
}

// The upgrade does not go through request, so this refreshes the token and watches for a 401
// itself. The proof is made for a GET with an empty body.
std::unique_ptr<Socket> HTTP::openSocket(const std::string& path) {
  refresh();
  std::wstring block = headers("GET", path, "", Credentials::account);
  const WipeOnExit wipeBlock(block);
  try {
    return std::make_unique<Socket>(path, block, kMaxSignalBytes, Transport::account);
  } catch (const SocketUpgradeRejected& error) {
    if (error.status() == http_status::kUnauthorized) loginRequiredAgain_ = true;
    throw;
  }
}

std::unique_ptr<Socket> HTTP::openSignalSocket(const std::string& sessionId) {
  return openSocket("/v1/signal?sessionId=" + sessionId);
}

void HTTP::refresh() {
  require(signedIn(), "Account login required again");
  const Json& credential = store_.record().credential;
  // A token that expires at 1000 is still used at 879 and renewed from 880 on.
  if (now() + kRefreshMarginSeconds < credential.at("expiresAt").get<ServiceTime>()) return;

  const Json body = {{"deviceId", store_.deviceId()},
                     {"refreshToken", credential.at("refreshToken")}};
  Json reply;
  try {
    reply = request("POST", kRefreshPath, body);
  } catch (const APIError&) {
    // A refusal is an answer, and repeating the same token would not change it. Other failures,
    // such as a lost connection or an unreadable reply, get one repeat below.
    throw;
  } catch (const std::exception&) {
    // The service may have used up the token for a reply that was lost. It forgives a repeat only
    // for a moment, so this cannot wait for the next round.
    reply = request("POST", kRefreshPath, body);
  }
  storeTokens(reply, store_.record().deviceKeys, TokenSource::refresh);
}

void HTTP::adoptDeviceKey(const Json& reply, const KeyPair& keys) {
  storeTokens(reply, keys, TokenSource::login);
}

// Requires the reply's device id to be the hash of `keys` before it touches the record, so tokens
// for another device are never stored. A refresh passes the current device keys and thus keeps the
// identity's other data.
void HTTP::storeTokens(const Json& reply, const KeyPair& keys, TokenSource source) {
  const std::string deviceId = key_id_of(keys.publicKey);
  const std::optional<std::string> userId = json_string(reply, "userId");
  require(json_string(reply, "deviceId") == deviceId && json_string(reply, "refreshToken") &&
              json_string(reply, "accessToken") && json_int64(reply, "expiresAt") && userId,
          "Account device mismatch");

  // The changes are made on a copy. If the save fails, the throw comes before the login flag and
  // the trace owner change.
  AccountRecord record = store_.record();
  record.credential = reply;
  // Kept inside the credential, where the constructor looks for it at the next start.
  record.credential["localClockOffset"] = localClockOffset();
  if (source == TokenSource::login) {
    record.pendingLogin = nullptr;
    // With this empty, ReportUploader::tick reports the version again after a sign-in.
    record.acknowledgedVersion.clear();
  }
  if (keys.publicKey != record.deviceKeys.publicKey) {
    // These two belong to the previous identity.
    record.codeHost = nullptr;
    record.wallpaper = Json::object();
    record.deviceKeys = keys;
  }
  require(ignore_failure([&] { store_.save(record); }), "login_storage_failed");
  loginRequiredAgain_ = false;
  TraceEventStore::instance().setOwner(*userId + ':' + deviceId);
}

}  // namespace pelmar
