// The one gateway rule that needs Windows' URL parser; the rest stay plain code.
#include "host/port_mapping.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <winhttp.h>
// clang-format on

#include <string>
#include <string_view>

namespace pelmar {
namespace {

constexpr std::size_t kMaxUrl = 2048;

}  // namespace

bool url_host_is_gateway(const char* url, std::uint32_t gateway) {
  if (url == nullptr) return false;
  const std::string_view text(url);
  if (text.empty() || text.size() > kMaxUrl) return false;
  const int size = static_cast<int>(text.size());
  const int wideSize =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wideSize <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                          wideSize) != wideSize) {
    return false;
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP || parts.dwUserNameLength != 0 ||
      parts.dwPasswordLength != 0 || parts.lpszHostName == nullptr) {
    return false;
  }
  in_addr value{};
  value.s_addr = htonl(gateway);
  char expected[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &value, expected, sizeof expected) == nullptr) return false;
  const std::wstring_view host(parts.lpszHostName, parts.dwHostNameLength);
  const std::string_view dotted(expected);
  return host == std::wstring(dotted.begin(), dotted.end());
}

}  // namespace pelmar
