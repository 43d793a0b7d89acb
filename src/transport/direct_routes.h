#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "transport/service_clock.h"

// The service's "/direct/" routes: connection codes and their rooms. They need no account; a room
// and a code host each have a bearer token of their own.
namespace pelmar {

class AccountStore;
class Socket;

constexpr std::size_t kRoomIdLength = 32;
constexpr std::size_t kRoomTokenLength = 64;

// A room or a code host, with its token. Every copy wipes the token when it ends.
struct DirectAccess {
  ~DirectAccess();
  bool isWellFormed() const;

  std::string id;
  std::string token;
};

bool is_owned_code_route(std::string_view method, std::string_view path, std::string_view token);

// One request on a connection of its own, so any thread may call. The response sets `clock`, if
// given. An empty reply gives null.
Json direct_request(std::string_view method, const std::string& path, const Json& body,
                    const std::string& token, ServiceClock* clock = nullptr);

std::string room_path(const DirectAccess& room);
std::string code_host_path(const DirectAccess& host);
void delete_room(const DirectAccess& room);

std::unique_ptr<Socket> open_room_signal_socket(const DirectAccess& room);
std::unique_ptr<Socket> open_code_request_feed(const DirectAccess& host);

// The largest message to and from a Mac's room, whose documents are large.
constexpr std::size_t kMaxRoomMessageBytes = 650'000;

// A Mac's room, where signed documents come after the cursor's position.
std::unique_ptr<Socket> open_room_document_socket(const DirectAccess& room, std::int64_t after);

// Deletes a room when its last owner lets go, on that owner's thread.
class CodeRoomLease {
 public:
  explicit CodeRoomLease(const DirectAccess& room) : room_(room) {}
  CodeRoomLease(const CodeRoomLease&) = delete;
  CodeRoomLease& operator=(const CodeRoomLease&) = delete;
  ~CodeRoomLease();

  const DirectAccess& room() const { return room_; }

 private:
  DirectAccess room_;
};

struct CodeConnectReply {
  DirectAccess room;
  std::string hostId;
  // In base64.
  std::string hostKey;
  bool isWindows = false;
  ServiceTime expiresAt = 0;
};

// Whether a room belongs to that code host and ends within three minutes.
bool valid_code_request(const DirectAccess& room, std::string_view hostId, ServiceTime expiresAt,
                        ServiceTime now);

CodeConnectReply parse_code_response(const Json& reply, ServiceTime now);

// This PC's identity as a code host. Made and saved on first use.
DirectAccess load_code_connect_info(AccountStore& store);

// A room's id in the shape of a session identifier, in lower case.
std::string code_session_name(std::string_view roomId);

}  // namespace pelmar
