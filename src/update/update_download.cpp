/*
 * Fetches one resource from the deployment's service host in a single blocking pass: open the
 * handles, send, check the status, then collect the body within a size and a time limit. Each call
 * has its own session, and the handles close in reverse order on every way out. Trouble before the
 * body reports an unavailable service, a refused or missing feed has its own exception type, and
 * trouble during the body discards what was read.
 */
#include "update/update_download.h"

#include <windows.h>

#include <winhttp.h>

#include <chrono>

#include "base/clock.h"
#include "base/deployment.h"
#include "base/error.h"
#include "base/winhttp_handle.h"

namespace pelmar {
namespace {

constexpr std::size_t kLongestPath = 180;
constexpr std::size_t kChunkBytes = 16'384;
constexpr int kResolveTimeoutMs = 5'000;
constexpr int kConnectTimeoutMs = 5'000;
constexpr int kSendTimeoutMs = 12'000;
constexpr int kReceiveTimeoutMs = 12'000;
// Each read has its own time-out; this bounds a server that trickles the body.
constexpr std::chrono::seconds kLongestBody{120};

[[noreturn]] void service_unavailable() {
  throw std::runtime_error("Update service is unavailable");
}

}  // namespace

Bytes fetch_update_resource(const std::string& path, std::size_t maxBytes) {
  require(!path.empty() && path.size() <= kLongestPath && path.front() == '/',
          "Update path is invalid");
  // The manifest's path rule leaves only ASCII, so widening is exact.
  const std::wstring widePath(path.begin(), path.end());
  const std::wstring& host = deployment_settings().serviceHost;
  if (host.empty()) service_unavailable();

  const WinHttpHandle session(WinHttpOpen(L"PelmarWindowsUpdater/1",
                                          WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session || !WinHttpSetTimeouts(session.get(), kResolveTimeoutMs, kConnectTimeoutMs,
                                      kSendTimeoutMs, kReceiveTimeoutMs)) {
    service_unavailable();
  }
  const WinHttpHandle connection(
      WinHttpConnect(session.get(), host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
  if (!connection) service_unavailable();
  const WinHttpHandle request(
      WinHttpOpenRequest(connection.get(), L"GET", widePath.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) service_unavailable();
  // Must be set before the request is sent. A redirect then comes back as its own 3xx status and
  // fails the test for 200.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
      !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    service_unavailable();
  }
  DWORD status = 0;
  DWORD statusBytes = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusBytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    service_unavailable();
  }
  if (status == 401 || status == 403 || status == 404) throw WindowsUpdateUnavailable();
  if (status != 200) service_unavailable();

  const TimePoint start = monotonic_now();
  Bytes body;
  Bytes chunk(kChunkBytes);
  for (;;) {
    // Tested only between reads, so the total may pass 120 seconds by the length of one blocking
    // read.
    require(monotonic_now() - start < kLongestBody, "Update download was interrupted");
    DWORD read = 0;
    require(WinHttpReadData(request.get(), chunk.data(), kChunkBytes, &read),
            "Update download was interrupted");
    // A successful read of zero bytes marks the end of the body.
    if (read == 0) break;
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 20,000 and
    // 16,384 bytes held, 3,616 are left and a read of 3,617 fails before anything is appended.
    require(read <= maxBytes - body.size(), "Update download is too large");
    body.insert(body.end(), chunk.begin(), chunk.begin() + read);
  }
  return body;
}

}  // namespace pelmar
