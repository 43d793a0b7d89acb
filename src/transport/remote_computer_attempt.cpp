/*
 * Checks the service's replies against one attempt to reach a computer, and moves the attempt on
 * only when they fit. A Mac goes straight from created to bound, while a Windows host may be
 * pending until someone approves. A reply for another user or token is passed over quietly, but
 * one that belongs here and has wrong contents throws. Both routes end in bind, which replaces the
 * approval deadline with a shorter one for connecting.
 */
#include "transport/remote_computer_attempt.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxNameBytes = 512;
constexpr Seconds kApprovalWait{300};
constexpr Seconds kConnectWait{30};

}  // namespace

RemoteComputerSelection parse_remote_selection(const std::string& expectedId,
                                               const Json& selection) {
  const std::string platform = selection.at("platform");
  RemoteComputerSelection host{selection.at("id"), selection.at("publicKey"), selection.at("name"),
                               platform == "Windows"};
  const Bytes key = decode_viewer_packet(host.publicKey, sizeof(PublicKey));
  // The id must be the hash of the key, so a different key under the expected id is refused. The
  // name limit counts bytes, not characters.
  require(host.id == expectedId && key.size() == sizeof(PublicKey) && key_id_of(key) == host.id &&
              !host.name.empty() && host.name.size() <= kMaxNameBytes &&
              (host.isWindows || platform == "macOS"),
          "Invalid remote computer selection");
  return host;
}

RemoteComputerAttempt::RemoteComputerAttempt(std::string owner, RemoteComputerSelection host,
                                             TimePoint now)
    : owner_(std::move(owner)),
      host_(std::move(host)),
      token_(new_session_id()),
      sessionId_(new_session_id()),
      startedAt_(now) {
  // Compares against the maximum less the wait, because adding the wait to `now` first could
  // overflow.
  require(!owner_.empty() && now <= TimePoint::max() - kApprovalWait,
          "Invalid viewer attempt scope");
  deadline_ = now + kApprovalWait;
}

bool RemoteComputerAttempt::route_binding_matches(const std::string& userId,
                                                  const std::string& token) const {
  // An attempt that is over matches nothing, so late replies are dropped without an exception.
  return userId == owner_ && token == token_ && state_ != State::ended && state_ != State::timedOut;
}

// Also false when the time for connecting after an answer would not fit.
bool RemoteComputerAttempt::isInWindow(TimePoint now) const {
  // The end is exclusive: with a start at 0 s, an answer at 299 s counts and one at 300 s does
  // not.
  return now >= startedAt_ && now < startedAt_ + kApprovalWait &&
         now <= TimePoint::max() - kConnectWait;
}

void RemoteComputerAttempt::bind(TimePoint now) {
  state_ = State::bound;
  // Counts from the answer, not from the start: an answer at 290 s gives until 320 s to connect.
  deadline_ = now + kConnectWait;
}

std::optional<DirectAccess> RemoteComputerAttempt::mac_viewer_route(const std::string& userId,
                                                                    const std::string& token,
                                                                    const Json& reply,
                                                                    TimePoint now) {
  if (!route_binding_matches(userId, token)) return std::nullopt;
  // Requiring the created state also means that a second route for a bound attempt throws.
  require(!host_.isWindows && state_ == State::created && isInWindow(now),
          "Unexpected Mac viewer route");
  DirectAccess room{json_string(reply, "room").value_or(""),
                    json_string(reply, "token").value_or("")};
  require(room.isWellFormed() && json_string(reply, "hostKey") == host_.publicKey,
          "Mac viewer route binding rejected");
  bind(now);
  return room;
}

// May be called repeatedly while the approval is pending. Each such reply updates expiresAt_, but
// deadline_ stays 300 seconds after the start, so polling cannot prolong the attempt.
bool RemoteComputerAttempt::windows_viewer_response(const std::string& userId,
                                                    const std::string& token, const Json& reply,
                                                    ServiceTime serviceNow, TimePoint now) {
  if (!route_binding_matches(userId, token)) return false;
  require(host_.isWindows && (state_ == State::created || state_ == State::pending),
          "Unexpected Windows viewer response");
  const std::optional<ServiceTime> expiresAt = json_int64(reply, "expiresAt");
  // Two clocks are in play: `now` is held against the attempt's own window, and serviceNow against
  // the service's expiry. The id is normalized first because the service uses another letter case
  // than sessionId_.
  require(isInWindow(now) && serviceNow >= 0 && expiresAt && serviceNow < *expiresAt &&
              normalize_session_id(reply.at("id").get<std::string>()) == sessionId_ &&
              json_string(reply, "hostKey") == host_.publicKey,
          "Windows viewer response binding rejected");
  const auto state = json_string(reply, "state");
  // Any other state throws before a member has changed, and ending the attempt is left to the
  // caller.
  require(state == "pending" || state == "accepted", "Windows viewer approval ended");

  expiresAt_ = *expiresAt;
  if (state == "accepted") {
    bind(now);
  } else {
    state_ = State::pending;
  }
  return true;
}

bool RemoteComputerAttempt::timedOut(TimePoint now) {
  // Relies on the order of the enum, where ended and timedOut come after bound. The result is thus
  // true only once, on the call that ends the attempt.
  if (state_ > State::bound || now < deadline_) return false;
  state_ = State::timedOut;
  return true;
}

}  // namespace pelmar
