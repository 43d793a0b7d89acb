/*
 * Wraps the WinHTTP calls behind an HTTPS exchange with the account service. ServiceConnection
 * opens the session and the connection, and openRequest makes a request on them. Options such as
 * the redirect policy must be set before exchange; the status, the headers and then the body can
 * be read after it. The constructor and read_response_body throw on failure, while the small
 * helpers return false, an empty value or a default.
 */
#include "transport/service_connection.h"

#include <array>
#include <bit>

#include "base/clock.h"
#include "base/deployment.h"
#include "base/error.h"
#include "base/unicode.h"
#include "transport/errors.h"

namespace pelmar {
namespace {

constexpr int kTimeoutMs = 5000;
// The timeouts above bound single steps, so a server that sends a few bytes at a time would never
// meet them. This bounds the body as a whole.
constexpr Seconds kLongestBody{20};

// Holds 31 characters and the terminator. A longer value makes the query fail just as a missing
// header does, and GetLastError tells the two apart.
std::optional<std::string> response_header(HINTERNET request, const wchar_t* name) {
  std::array<wchar_t, 32> value{};
  DWORD bytes = sizeof value;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return wide_to_utf8(value.data());
}

}  // namespace

std::string service_base_address() {
  return "https://" + wide_to_utf8(deployment_settings().serviceHost);
}

ServiceConnection::ServiceConnection(Mode mode)
    : session_(WinHttpOpen(L"PelmarWindows/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           mode == Mode::asynchronous ? WINHTTP_FLAG_ASYNC : 0)) {
  const std::wstring& host = deployment_settings().serviceHost;
  require(session_ && !host.empty(), kNetworkUnavailable);
  // Requests opened under the session inherit these timeouts.
  set_timeouts(session_.get());
  connection_.reset(WinHttpConnect(session_.get(), host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
  require(bool(connection_), kNetworkUnavailable);
}

// The path goes in as it is, so the caller checks it with is_safe_path first.
WinHttpHandle ServiceConnection::openRequest(std::string_view method, std::string_view path) const {
  return WinHttpHandle(WinHttpOpenRequest(
      connection_.get(), utf8_to_wide_strict(method).c_str(), utf8_to_wide_strict(path).c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
}

bool is_safe_path(std::string_view path) {
  return !path.empty() && path.find_first_of("\r\n#") == std::string_view::npos;
}

bool set_timeouts(HINTERNET handle) {
  return WinHttpSetTimeouts(handle, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
}

bool forbid_redirects(HINTERNET request) {
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  return WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
}

// The whole body goes out with the headers, so both lengths are the same. When sending fails, the
// response is not waited for, which keeps the first error in GetLastError.
bool exchange(HINTERNET request, const std::wstring& headers, const std::string& body) {
  const auto length = static_cast<DWORD>(body.size());
  void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
  return WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()), data,
                            length, length, 0) &&
         WinHttpReceiveResponse(request, nullptr);
}

std::optional<int> response_status(HINTERNET request) {
  DWORD status = 0;
  DWORD bytes = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return static_cast<int>(status);
}

int response_retry_after(HINTERNET request) {
  return parse_retry_after(response_header(request, L"Retry-After").value_or(""));
}

bool sync_service_clock(ServiceClock& clock, HINTERNET request) {
  const std::optional<std::string> age = response_header(request, L"Age");
  // An Age other than "0" means the date is as old as the cached copy. A missing header is fine,
  // but one that could not be read for another reason, such as its length, counts as cached.
  // GetLastError has to be asked before another call can change it.
  if (age ? *age != "0" : GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) return false;

  SYSTEMTIME date;
  DWORD bytes = sizeof date;
  FILETIME time;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                           WINHTTP_HEADER_NAME_BY_INDEX, &date, &bytes, WINHTTP_NO_HEADER_INDEX) ||
      !SystemTimeToFileTime(&date, &time)) {
    return false;
  }
  // A FILETIME is two 32-bit halves, low half first, which on Windows has the layout of one 64-bit
  // count. On the failing paths above the clock keeps its setting.
  clock.set(unix_seconds_of_file_time(std::bit_cast<std::int64_t>(time)));
  return true;
}

std::string read_response_body(HINTERNET request) {
  const TimePoint start = monotonic_now();
  std::string body;
  std::array<char, 8192> buffer;
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer.data(), buffer.size(), &read)) {
      throw AccountTransportError("Server response interrupted");
    }
    // Looked at after each read, even the last one, so a body that is complete but late is refused
    // too.
    if (monotonic_now() - start > kLongestBody) {
      throw AccountTransportError("Server response timed out");
    }
    if (read == 0) return body;
    // Checked before appending: a body of exactly kMaxResponseBytes passes, and one more byte
    // throws.
    require(body.size() + read <= kMaxResponseBytes, "Server response too large");
    body.append(buffer.data(), read);
  }
}

}  // namespace pelmar
