#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace pelmar {

class ViewerLink;

// All that the account thread shares with other threads. A cancelling command raises a generation
// before it is queued, so it stops work that is already under way.
class AccountMailbox {
 public:
  void post(Json command);

  // Everything queued; empty when the time ran out or a stop was requested.
  std::vector<Json> take(const std::stop_token& stop, Milliseconds limit);

  std::uint64_t outboundGeneration() const { return outboundGeneration_; }
  std::uint64_t codeShareGeneration() const { return codeShareGeneration_; }
  bool intent_matches(std::uint64_t intent) const { return intent == outboundGeneration_; }
  void cancelAllWork();

  void setViewerSession(std::shared_ptr<ViewerLink> session, std::uint64_t intent);
  std::shared_ptr<ViewerLink> viewerSession() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Json> commands_;
  std::shared_ptr<ViewerLink> viewerSession_;
  std::uint64_t viewerIntent_ = 0;
  std::atomic<std::uint64_t> outboundGeneration_ = 1;
  std::atomic<std::uint64_t> codeShareGeneration_ = 1;
};

}  // namespace pelmar
