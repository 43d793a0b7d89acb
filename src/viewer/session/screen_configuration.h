#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

// Checks what a host says about its screen. Whatever is refused throws, and ends the connection.
namespace pelmar {

constexpr const char* kCapabilityNames[] = {"view",      "control",  "audio",
                                            "clipboard", "fileRead", "fileWrite"};

// A member that is a session identifier, in upper case.
std::string normalized_id(const Json& object, const char* key);

void validate_screen_configuration(const Json& description, std::int64_t nowUnixMs);
void validate_video_stream(const Json& offer);

// True when the candidate, in lower case, has replaced a different identity.
bool adopt_stream_identity(std::string& current, std::string_view candidate);

struct PendingScreenRequest {
  std::string requestID;
  std::string epoch;
  // "video" or "displayFit".
  std::string kind;
  TimePoint deadline;
};

// The host's screen and stream as last accepted, and the requests that await an answer.
class ScreenConfigurationRecord {
 public:
  explicit ScreenConfigurationRecord(std::string sessionId) : sessionId_(std::move(sessionId)) {}

  // Within one epoch only a Mac may change its pixel size.
  void acceptReady(const Json& description, std::int64_t nowUnixMs, bool mac = false);
  // Why a Mac's description was refused: 2 another geometry in the same epoch, 3 another track,
  // 1 anything else.
  int macReadyRefusal(const Json& description, std::int64_t nowUnixMs) const;
  // A Mac is changing its display: the description is gone until the next.
  void changingDisplay() {
    description_ = nullptr;
    clearRequests();
  }
  void acceptStream(const Json& offer);
  void forgetScreen();

  bool beginRequest(const std::string& kind, const Json& request, TimePoint now);
  // Both are false for a reply to no request.
  bool acceptDisplayConfiguration(const Json& reply, std::int64_t nowUnixMs);
  bool acceptConfigurationResult(const Json& reply);
  // The id of the request that has just become overdue. Its reply is still accepted.
  std::optional<std::string> takeLateRequest(TimePoint now);
  bool hasRequests() const { return pending_ || !late_.empty(); }

 private:
  std::string epoch() const { return normalized_id(description_.at("geometry"), "epoch"); }
  bool isValidVideoRequest(const Json& request) const;
  std::optional<PendingScreenRequest> matchRequest(const Json& reply) const;
  void clearRequests();

  std::string sessionId_;
  Json stream_;
  Json description_;
  std::optional<PendingScreenRequest> pending_;
  std::vector<PendingScreenRequest> late_;
};

}  // namespace pelmar
