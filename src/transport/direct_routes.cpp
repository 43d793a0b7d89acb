#include "transport/direct_routes.h"

#include <format>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "base/unicode.h"
#include "transport/account_store.h"
#include "transport/errors.h"
#include "transport/service_connection.h"
#include "transport/socket.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxReplyBytes = 16'384;
constexpr ServiceTime kLongestRoomSeconds = 180;
constexpr ServiceTime kLatestTime = std::numeric_limits<ServiceTime>::max() - kLongestRoomSeconds;
constexpr std::string_view kRooms = "/direct/rooms/";
constexpr std::string_view kCodeHosts = "/direct/code-hosts/";

std::wstring header_block(std::wstring_view first, const std::string& token) {
  std::wstring block(first);
  if (token.empty()) return block;
  block.reserve(block.size() + 2 * kRoomTokenLength);
  block.append(L"Authorization: Bearer ").append(token.begin(), token.end()).append(L"\r\n");
  return block;
}

std::unique_ptr<Socket> open_direct_socket(const std::string& path, const DirectAccess& access,
                                           std::size_t maxMessageBytes) {
  require(access.isWellFormed(), "Invalid owned code route");
  std::wstring headers = header_block(L"", access.token);
  const WipeOnExit wipeHeaders(headers);
  return std::make_unique<Socket>(path, headers, maxMessageBytes, Transport::direct);
}

std::string random_hex(std::size_t digits) {
  Bytes bytes = random_bytes(digits / 2);
  const WipeOnExit wipeBytes(bytes);
  return hex_lower(bytes);
}

}  // namespace

DirectAccess::~DirectAccess() { wipe(token); }

bool DirectAccess::isWellFormed() const {
  return is_lower_hex(id, kRoomIdLength) && is_lower_hex(token, kRoomTokenLength);
}

bool is_owned_code_route(std::string_view method, std::string_view path, std::string_view token) {
  const auto owned = [&](std::string_view prefix, std::string_view suffix) {
    return path.size() == prefix.size() + kRoomIdLength + suffix.size() &&
           path.starts_with(prefix) && path.ends_with(suffix) &&
           is_lower_hex(path.substr(prefix.size(), kRoomIdLength), kRoomIdLength) &&
           is_lower_hex(token, kRoomTokenLength);
  };
  if (method == "POST") {
    return (path == "/direct/codes/connect" && token.empty()) || owned(kRooms, "/approved");
  }
  return (method == "PUT" && owned(kCodeHosts, "")) ||
         (method == "GET" && owned(kRooms, "/state")) || (method == "DELETE" && owned(kRooms, ""));
}

Json direct_request(std::string_view method, const std::string& path, const Json& body,
                    const std::string& token, ServiceClock* clock) {
  require(is_owned_code_route(method, path, token), "Invalid owned code route");
  const ServiceConnection connection;
  const std::string text = body.is_null() ? "" : body.dump();
  const WinHttpHandle request = connection.openRequest(method, path);
  require(bool(request), kNetworkUnavailable);
  if (!forbid_redirects(request.get())) throw AccountTransportError("Code connection unavailable");

  std::wstring headers = header_block(L"Content-Type: application/json\r\n", token);
  const WipeOnExit wipeHeaders(headers);
  if (!exchange(request.get(), headers, text)) {
    throw AccountTransportError("Code connection interrupted");
  }
  const std::optional<int> status = response_status(request.get());
  if (!status) throw AccountTransportError("Code response unavailable");
  if (clock) sync_service_clock(*clock, request.get());

  const bool alreadyGone = method == "DELETE" && (*status == http_status::kNoContent ||
                                                  *status == http_status::kNotFound);
  // The body of such a reply is an error page, which need not be JSON.
  if (alreadyGone) return nullptr;
  if (*status != http_status::kOk) throw APIError("Code request refused", *status);
  std::string reply = read_response_body(request.get());
  const WipeOnExit wipeReply(reply);
  require(reply.size() <= kMaxReplyBytes, "Code response exceeds bound");
  return reply.empty() ? Json() : parse_json(reply, kMaxReplyBytes);
}

std::string room_path(const DirectAccess& room) { return std::string(kRooms) + room.id; }

std::string code_host_path(const DirectAccess& host) { return std::string(kCodeHosts) + host.id; }

void delete_room(const DirectAccess& room) {
  direct_request("DELETE", room_path(room), nullptr, room.token);
}

std::unique_ptr<Socket> open_room_signal_socket(const DirectAccess& room) {
  return open_direct_socket(room_path(room) + "/signal?transport=windows-v1", room,
                            kMaxSignalBytes);
}

std::unique_ptr<Socket> open_room_document_socket(const DirectAccess& room, std::int64_t after) {
  return open_direct_socket(room_path(room) + "/signal?after=" + std::to_string(after), room,
                            kMaxRoomMessageBytes);
}

std::unique_ptr<Socket> open_code_request_feed(const DirectAccess& host) {
  return open_direct_socket(code_host_path(host) + "/requests", host, kMaxReplyBytes);
}

CodeRoomLease::~CodeRoomLease() {
  ignore_failure([this] { delete_room(room_); });
}

bool valid_code_request(const DirectAccess& room, std::string_view hostId, ServiceTime expiresAt,
                        ServiceTime now) {
  // The service keeps a room with its host, and the first two digits say where.
  return room.isWellFormed() && is_lower_hex(hostId, kRoomIdLength) &&
         room.id.starts_with(hostId.substr(0, 2)) && now <= kLatestTime && now < expiresAt &&
         expiresAt <= now + kLongestRoomSeconds;
}

CodeConnectReply parse_code_response(const Json& reply, ServiceTime now) {
  const std::optional<ServiceTime> expiresAt = json_int64(reply, "expiresAt");
  require(json_string(reply, "purpose") == "code-session" && expiresAt && now <= kLatestTime,
          "Invalid code response");
  CodeConnectReply parsed{.room = {reply.at("id"), reply.at("token")},
                          .hostId = reply.at("hostID"),
                          .hostKey = reply.at("hostKey"),
                          .expiresAt = *expiresAt};
  require(valid_code_request(parsed.room, parsed.hostId, parsed.expiresAt, now) &&
              decode_viewer_packet(parsed.hostKey, sizeof(PublicKey)).size() == sizeof(PublicKey),
          "Invalid code route binding");
  const std::string platform = reply.value("platform", "");
  parsed.isWindows = platform == "windows";
  require(parsed.isWindows || platform.empty(), "Unsupported code host platform");
  return parsed;
}

DirectAccess load_code_connect_info(AccountStore& store) {
  const std::string key = base64_encode(store.record().deviceKeys.publicKey);
  if (store.record().codeHost.is_null()) {
    store.change([&](AccountRecord& record) {
      record.codeHost = {
          {"id", random_hex(kRoomIdLength)}, {"token", random_hex(kRoomTokenLength)}, {"key", key}};
    });
  }
  const Json& saved = store.record().codeHost;
  DirectAccess host{saved.at("id"), saved.at("token")};
  require(host.isWellFormed() && saved.at("key") == key,
          "저장된 코드 연결 정보를 확인하지 못했어요.");
  return host;
}

std::string code_session_name(std::string_view roomId) {
  require(is_lower_hex(roomId, kRoomIdLength), "Invalid code session");
  return std::format("{}-{}-{}-{}-{}", roomId.substr(0, 8), roomId.substr(8, 4),
                     roomId.substr(12, 4), roomId.substr(16, 4), roomId.substr(20));
}

}  // namespace pelmar
