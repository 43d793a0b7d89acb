#pragma once

#include <map>
#include <optional>
#include <string>

#include "protocol/video_settings.h"

namespace pelmar {

struct DisplayFitPreference {
  enum class Mode { off = 0, withMargin = 1, withoutMargin = 2 };

  bool operator==(const DisplayFitPreference&) const = default;

  Mode mode = Mode::off;
  std::string uiScale = "recommended";
  // 0 keeps the host's scale; below 0, `uiScale` decides.
  int uiScalePercent = 0;
};

// The changes of quality and display that the user has asked of a Windows host, and what became of
// them. One is in flight at a time. Guarded by the session's mutex.
class ScreenRequests {
 public:
  explicit ScreenRequests(std::string sessionId) : sessionId_(std::move(sessionId)) {}

  // Both return the payload to send, or nothing for a request that this host cannot be asked.
  std::optional<Json> beginSettings(Json request, const Json& description);
  std::optional<Json> beginDisplayFit(int width, int height, const DisplayFitPreference& fit,
                                      const Json& description);
  void notSent(const Json& payload);

  void applyConfigurationResult(const Json& result, bool ok);
  void markLate(const std::string& requestId);
  void clear();

  bool isPending() const { return pending_.has_value(); }
  const VideoSettings& videoSettings() const { return settings_; }
  const DisplayFitPreference& appliedFit() const { return appliedFit_; }
  const std::wstring& notice() const { return notice_; }

 private:
  struct Request {
    bool is(const std::string& id) const { return payload.at("requestID") == id; }

    Json payload;
    // Set for a display fit.
    std::optional<DisplayFitPreference::Mode> viewerFitMode;
  };

  Json begin(Request request, const Json& description);
  void adoptRequest(const Request& request, const Json& result);

  const std::string sessionId_;
  std::optional<Request> pending_;
  std::map<std::string, Request> late_;
  VideoSettings settings_;
  DisplayFitPreference appliedFit_;
  std::wstring notice_;
};

}  // namespace pelmar
