#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/winhttp_handle.h"
#include "transport/service_clock.h"

// The thin layer over WinHTTP that requests and sockets share.
namespace pelmar {

constexpr std::size_t kMaxResponseBytes = 1'048'576;
constexpr const char* kNetworkUnavailable = "Windows network initialization failed";

// "https://" and the service's host, without a slash.
std::string service_base_address();

// A WinHTTP session and its connection to the account service. Opening one sends nothing.
class ServiceConnection {
 public:
  enum class Mode { blocking, asynchronous };

  explicit ServiceConnection(Mode mode = Mode::blocking);

  // Always over TLS. Empty on failure.
  WinHttpHandle openRequest(std::string_view method, std::string_view path) const;

 private:
  WinHttpHandle session_;
  WinHttpHandle connection_;
};

// Whether a path is free of what would end the request line or cut the path short.
bool is_safe_path(std::string_view path);

bool set_timeouts(HINTERNET handle);

// A redirect would carry the bearer token to another address.
bool forbid_redirects(HINTERNET request);

// Sends and waits for the response's headers. On failure GetLastError has the reason.
bool exchange(HINTERNET request, const std::wstring& headers, const std::string& body);

std::optional<int> response_status(HINTERNET request);
int response_retry_after(HINTERNET request);

// Sets the clock by the response's date, unless it came out of a cache. Returns whether it did.
bool sync_service_clock(ServiceClock& clock, HINTERNET request);

std::string read_response_body(HINTERNET request);

}  // namespace pelmar
