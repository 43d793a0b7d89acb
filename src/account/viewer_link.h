#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/mac_video_quality.h"
#include "base/crypto.h"
#include "transport/direct_routes.h"
#include "transport/service_clock.h"

namespace pelmar {

class ViewerSession;

// A Mac is reached through signed documents in a room, not through a signal socket.
struct MacRoute {
  DirectAccess room;
  // Set when the room came from a connection code, and is deleted with the last owner.
  std::shared_ptr<CodeRoomLease> lease;
  // With a lease: how long the Mac's owner has to let this viewer in, the code request's time left.
  Microseconds codeApproval{};
  bool canDecodeHevc = false;
  MacVideoQuality quality;
  // Any thread may call it.
  std::function<bool(const MacVideoQuality&)> saveQuality;
  // The account client's, so that the room's documents keep the service's time.
  ServiceClock clock;
};

struct ViewerSettings {
  KeyPair ownKeys;
  // In base64.
  std::string hostKey;
  std::string sessionId;
  std::string ownName;
  Json helloOptions;
  // An array of {"urls": [...]}.
  Json iceServers;
  // For a Windows host; any thread may call it.
  std::function<void(const Json&)> sendSignal;
  std::optional<MacRoute> mac;
};

// What the account thread needs of a viewer session. Thread-safe.
class ViewerLink {
 public:
  enum class Outcome { running, ended, failed };
  struct Status {
    Outcome outcome = Outcome::running;
    std::string reason;
    // The connection to the host has been up.
    bool established = false;
  };

  virtual ~ViewerLink() = default;

  // For the window that shows it.
  virtual std::shared_ptr<ViewerSession> session() const = 0;

  virtual Status status() const = 0;
  virtual void fail(const std::string& reason) = 0;

  // The hello is repeated until the host has answered.
  virtual bool helloDue() const = 0;
  virtual Json helloMessage() = 0;
  virtual void queue_viewer_signal(const Json& message) = 0;
};

using ViewerFactory = std::function<std::shared_ptr<ViewerLink>(ViewerSettings)>;

// A Mac's session comes with the poller of its room, which ends with the link.
std::shared_ptr<ViewerLink> make_viewer_link(ViewerSettings settings);

}  // namespace pelmar
