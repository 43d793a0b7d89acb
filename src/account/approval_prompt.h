#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "transport/direct_routes.h"

namespace pelmar {

// A session offer or a code request that waits for its "approve" command.
struct ApprovalRequest {
  std::string id;
  ServiceTime expiresAt = 0;
  std::string viewerKey;
  std::string viewerName;
  // Only for a code request.
  std::optional<DirectAccess> room;
  std::uint64_t codeShareGeneration = 0;
};

// The one request that may be answered now. Its ticket tells a late answer to an earlier prompt
// from the right one. Account thread only.
class ApprovalPrompt {
 public:
  explicit ApprovalPrompt(std::function<void(Json)> emit) : emit_(std::move(emit)) {}

  const std::optional<ApprovalRequest>& pending() const { return pendingRequest_; }
  bool isCodeRequest() const { return pendingRequest_ && pendingRequest_->room; }
  bool expired(ServiceTime now) const {
    return pendingRequest_ && now >= pendingRequest_->expiresAt;
  }
  bool pending_connection_matches(const std::string& id, std::uint64_t ticket) const {
    return pendingRequest_ && pendingRequest_->id == id && ticket == ticket_;
  }

  // The ticket; 0 while another request waits, and for an id that was offered before.
  std::uint64_t offer(const ApprovalRequest& request);

  // Withdraws the request and tells the window. With `forget` its id may be offered again.
  void clear_approval(bool forget = false);
  void reset_approval_prompt();

  // Withdraws the request unless the service still lists it.
  void invalidate_stale_approval(const Json& list, bool requirePending, ServiceTime now);

 private:
  std::function<void(Json)> emit_;
  std::optional<ApprovalRequest> pendingRequest_;
  std::unordered_set<std::string> offered_;
  std::uint64_t ticket_ = 0;
};

}  // namespace pelmar
