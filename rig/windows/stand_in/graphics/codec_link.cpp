/*
 * Carries messages to a server on the loopback address and brings back its answers, over one TCP
 * connection that the object holds. Both directions use the same frame: a four-byte big-endian
 * length, then that many bytes. A failed connection is not retried, so exchanges after it return
 * nothing.
 */
#include "rig/windows/stand_in/graphics/codec_link.h"

#include <winsock2.h>

namespace stand_in {
namespace {

constexpr u_short kPort = 7264;

bool send_all(SOCKET socket, pelmar::ByteSpan bytes) {
  const auto size = static_cast<int>(bytes.size());
  return send(socket, reinterpret_cast<const char*>(bytes.data()), size, 0) == size;
}

bool receive_all(SOCKET socket, std::span<std::uint8_t> bytes) {
  // recv may deliver only part of what was asked for, and 0 means that the peer closed the
  // connection. An empty span succeeds at once, as for an answer of length 0.
  while (!bytes.empty()) {
    const int count =
        recv(socket, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    if (count <= 0) return false;
    bytes = bytes.subspan(count);
  }
  return true;
}

// Whether something can be read within `patience` milliseconds.
bool readable_within(SOCKET socket, unsigned patience) {
  fd_set sockets;
  FD_ZERO(&sockets);
  FD_SET(socket, &sockets);
  timeval wait{.tv_sec = static_cast<long>(patience / 1000),
               .tv_usec = static_cast<long>(patience % 1000 * 1000)};
  // Only a timeout gives 0. An error counts as readable, so the receive that follows reports the
  // failure.
  return select(0, &sockets, nullptr, nullptr, &wait) != 0;
}

}  // namespace

CodecLink::CodecLink() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  const BOOL on = TRUE;
  // Length and body go out in separate sends; without this the second could wait for the first's
  // acknowledgement.
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(kPort)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a connection every exchange fails.
  if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
}

CodecLink::~CodecLink() {
  closesocket(socket_);
  WSACleanup();
}

std::optional<pelmar::Bytes> CodecLink::exchange(pelmar::ByteSpan message, unsigned patience,
                                                 const std::function<void()>& onLate) {
  pelmar::Bytes length;
  pelmar::append_big_endian(length, static_cast<std::uint32_t>(message.size()));
  if (!send_all(socket_, length) || !send_all(socket_, message)) return std::nullopt;
  // Runs on the calling thread, at most once; the receive after it has no time limit.
  if (onLate && !readable_within(socket_, patience)) onLate();
  if (!receive_all(socket_, length)) return std::nullopt;
  pelmar::Bytes answer(pelmar::read_big_endian<std::uint32_t>(length));
  if (!receive_all(socket_, answer)) return std::nullopt;
  return answer;
}

}  // namespace stand_in
