#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "viewer/session/screen_requests.h"

namespace pelmar {

// A Mac's display fit: the one request awaiting its reply, and what the Mac made of the last.
// A Mac that lets a reply pass its deadline is asked no more in this session. The notice is the
// session's line about its last screen request. Guarded by the session's mutex.
class MacFitRequest {
 public:
  static constexpr Microseconds kReplyDeadline{25'000'000};

  // The request to send, or nothing for one this Mac cannot be asked. The description is the
  // Mac's screen description, present and unlocked with control allowed.
  std::optional<Json> begin(int width, int height, const DisplayFitPreference& fit,
                            const Json& description, TimePoint now, std::wstring& notice);
  void notSent(std::wstring& notice);
  // A "displayFitResult" message's payload. Unknown words and unreadable ones change nothing.
  void receive(const Json& result, std::wstring& notice);
  void checkDeadline(TimePoint now, std::wstring& notice);
  void clear() { awaited_ = false; }

  bool awaited() const { return awaited_; }
  bool refused() const { return refused_; }
  const DisplayFitPreference& applied() const { return applied_; }

 private:
  bool awaited_ = false;
  bool refused_ = false;
  TimePoint deadline_{};
  DisplayFitPreference requested_;
  DisplayFitPreference applied_;
};

// Whether a fit request has a mode, edges and scale word that any host could be asked for.
bool is_display_fit_shape(int width, int height, const DisplayFitPreference& fit);

}  // namespace pelmar
