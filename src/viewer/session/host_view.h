#pragma once

#include "viewer/session/screen_recovery.h"
#include "viewer/session/screen_requests.h"

namespace pelmar {

// What a Windows host has told the session: its screen, stream, pointer and permissions. Guarded by
// the session's mutex. A message that cannot be read throws, and ends the connection.
class HostView {
 public:
  explicit HostView(const std::string& sessionId) : sessionId_(sessionId), requests_(sessionId) {}

  void takeStream(const Json& stream, std::uint64_t restart);
  // From "pointer-fast"; a Mac also reports it on its control channel.
  void takePointer(std::string_view label, bool macHost, const Json& message);
  void forgetPointer() { pointer_ = nullptr; }
  // The host's screen is away, as while a Mac is locked or changes its display.
  void forgetScreen() {
    description_ = nullptr;
    pointer_ = nullptr;
    awaitsScreen_ = false;
  }
  void takeReady(const Json& description);
  void takePermissions(const Json& permissions);
  void takeDisplayConfiguration(const Json& reply);
  void takeConfigurationResult(const Json& reply);
  // True when the host has just dropped to files only.
  bool takeFileStatus(const Json& status, bool fileSessionsAgreed);

  // Null until the host has sent one.
  const Json& description() const { return description_; }
  // When the current description arrived, in Unix milliseconds.
  std::int64_t descriptionReceivedMs() const { return descriptionReceivedMs_; }
  // The description with the current permissions. Null unless it belongs to the stream.
  Json matchedScreen() const;
  // Whether there is an unlocked screen.
  bool showsScreen() const;
  bool allows(std::string_view capability) const;
  // The host dropped its screen to files only, as while it rebuilds it, and has described no
  // screen since.
  bool awaitsScreen() const { return awaitsScreen_; }
  // Whether, while it awaits its screen, the host's last word still lets this viewer use
  // "fileRead" or "fileWrite": its desktop can be reached and its grants, if it sent any since,
  // keep the clipboard and that right.
  bool keepsFileRight(std::string_view right) const;
  std::string streamId() const { return json_string(stream_, "id").value_or(""); }
  bool streamsH264() const { return json_string_equals(stream_, "codec", "h264"); }
  std::uint64_t videoRestart() const { return videoRestart_; }
  const Json& pointer() const { return pointer_; }

  ScreenRequests& requests() { return requests_; }
  ScreenRecovery& recovery() { return recovery_; }

 private:
  const Json& capabilities() const;

  const std::string sessionId_;
  Json description_;
  std::int64_t descriptionReceivedMs_ = 0;
  bool awaitsScreen_ = false;
  Json stream_;
  std::uint64_t videoRestart_ = 0;
  Json permissions_;
  std::uint64_t permissionsSequence_ = 0;
  Json pointer_;
  ScreenRequests requests_;
  ScreenRecovery recovery_;
};

}  // namespace pelmar
