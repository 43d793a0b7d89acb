#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "transport/service_clock.h"

namespace pelmar {

class AccountStore;
class ServiceConnection;
class Socket;

// What a request shows of who sends it.
enum class Credentials {
  none,
  // A signature over the request, by a key that only this PC holds.
  deviceProof,
  // The access token and that signature.
  account,
};

// The connection to the account service: JSON requests, their credentials and the service's clock.
// Account thread only.
class HTTP {
 public:
  explicit HTTP(AccountStore& store);
  ~HTTP();

  ServiceTime now() const { return clock_.now(); }
  // Service time minus this PC's time, in seconds.
  std::int64_t localClockOffset() const { return now() - unix_seconds(); }
  ServiceClock& clock() { return clock_; }

  // `path` starts with "/v1/", and a null `body` sends none. An empty reply gives {}. Throws
  // APIError when the service refuses and AccountTransportError when it cannot be reached.
  Json request(std::string_view method, const std::string& path, const Json& body = nullptr,
               Credentials credentials = Credentials::account);

  // The caller wipes the block, which may hold the token.
  std::wstring headers(std::string_view method, std::string_view path, std::string_view body,
                       Credentials credentials) const;

  // Opens a WebSocket as this account. The token is refreshed first.
  std::unique_ptr<Socket> openSocket(const std::string& path);
  std::unique_ptr<Socket> openSignalSocket(const std::string& sessionId);

  // Makes sure that the access token has more than two minutes left.
  void refresh();

  // Ends a sign-in whose tokens belong to `keys`. Nothing changes unless it all gets saved.
  void adoptDeviceKey(const Json& reply, const KeyPair& keys);

  // Set once the service has rejected the credential; from then on nothing is sent with it.
  bool loginRequiredAgain() const { return loginRequiredAgain_; }
  void setLoginRequiredAgain(bool required) { loginRequiredAgain_ = required; }
  bool signedIn() const;

 private:
  enum class TokenSource { refresh, login };

  std::string send(std::string_view method, const std::string& path, const std::string& body,
                   Credentials credentials, bool allowRetry);
  void storeTokens(const Json& reply, const KeyPair& keys, TokenSource source);

  AccountStore& store_;
  std::unique_ptr<ServiceConnection> connection_;
  ServiceClock clock_;
  bool loginRequiredAgain_ = false;
};

// The signature in base64.
std::string sign_with_key_pair(const KeyPair& keys, std::string_view text);

}  // namespace pelmar
