#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/json.h"

namespace pelmar {

// The last answers to "screenSharing" requests, so that a repeated request is answered again and
// not carried out again. Peer thread only.
class ScreenSharingHistory {
 public:
  struct Request {
    std::string requestID;
    bool enabled = false;
    // The id was used before for the opposite wish. The first answer stays the one on record.
    bool conflicts = false;
  };

  struct Entry {
    std::string requestID;
    bool requestedEnabled = false;
    Json reply;
  };

  Json answer(const Request& request, const std::string& sessionID, bool enabled,
              std::string_view result, std::optional<std::int64_t> mark = std::nullopt) {
    Json reply = {{"sessionID", sessionID},
                  {"requestID", request.requestID},
                  {"enabled", enabled},
                  {"windowsResult", result}};
    if (!request.conflicts) entries_.push_back({request.requestID, request.enabled, reply});
    if (entries_.size() > kCapacity) entries_.pop_front();
    if (mark) mark_ = *mark;
    return reply;
  }

  const Entry* find(std::string_view requestID) const {
    const auto found = std::ranges::find(entries_, requestID, &Entry::requestID);
    return found == entries_.end() ? nullptr : &*found;
  }

  // The last one given to `answer`.
  std::int64_t mark() const { return mark_; }

 private:
  static constexpr std::size_t kCapacity = 32;

  std::deque<Entry> entries_;
  std::int64_t mark_ = 0;
};

}  // namespace pelmar
