#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelmar {

namespace http_status {
constexpr int kSwitchingProtocols = 101;
constexpr int kOk = 200;
constexpr int kNoContent = 204;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kRequestTimeout = 408;
constexpr int kConflict = 409;
constexpr int kTooManyRequests = 429;
constexpr int kServerError = 500;
constexpr int kServiceUnavailable = 503;
constexpr int kGatewayTimeout = 504;
}  // namespace http_status

constexpr bool is_retryable_status(int status) {
  return status == http_status::kRequestTimeout || status == http_status::kTooManyRequests ||
         status / 100 == 5;
}

// The service answered with an error status. The message is its error word, if it gave one.
class APIError : public std::runtime_error {
 public:
  APIError(const std::string& word, int status, int retryAfter = 0)
      : std::runtime_error(word), status_(status), retryAfter_(retryAfter) {}

  std::string_view word() const { return what(); }
  int status() const { return status_; }
  // In seconds; 0 when the service gave no usable hint.
  int retryAfter() const { return retryAfter_; }

 private:
  int status_;
  int retryAfter_;
};

class SocketUpgradeRejected : public APIError {
 public:
  SocketUpgradeRejected(int status, int retryAfter)
      : APIError("Account socket upgrade refused", status, retryAfter) {}
};

// The service could not be reached, or the exchange broke off.
class AccountTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr const char* kCapacityExhausted = "service_capacity_exhausted";

class AccountCapacityError : public AccountTransportError {
 public:
  explicit AccountCapacityError(int retryAfter);

  // In seconds, never 0.
  int retryAfter() const { return retryAfter_; }

 private:
  int retryAfter_;
};

// What a retry policy needs to know about any failure.
struct FailureFacts {
  static FailureFacts of(const std::exception& error);

  bool isRetryable() const { return transport || is_retryable_status(status); }

  bool transport = false;
  // 0 unless it is an APIError.
  int status = 0;
  int retryAfter = 0;
};

// Runs `step` and reports any failure but the service's own answer as a broken connection.
template <typename Step>
auto as_transport_failure(const char* message, Step step) {
  try {
    return step();
  } catch (const APIError&) {
    throw;
  } catch (const std::exception&) {
    throw AccountTransportError(message);
  }
}

// Seconds from 1 to a day; 0 for anything else, the date form included.
int parse_retry_after(std::string_view text);

// The number under which an error word appears in the trace; 0 for the rest.
int account_error_code(std::string_view word);

}  // namespace pelmar
