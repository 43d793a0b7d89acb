#include "account/approval_prompt.h"

#include <algorithm>

#include "base/error.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxOffered = 128;

}  // namespace

std::uint64_t ApprovalPrompt::offer(const ApprovalRequest& request) {
  if (pendingRequest_ || offered_.contains(request.id)) return 0;
  require(offered_.size() < kMaxOffered,
          "접속 요청이 너무 많아요. 원격 접속을 껐다가 다시 켜 주세요.");
  offered_.insert(request.id);
  pendingRequest_ = request;
  return ++ticket_;
}

void ApprovalPrompt::clear_approval(bool forget) {
  if (pendingRequest_) {
    emit_({{"type", "approvalInvalidated"}, {"id", pendingRequest_->id}, {"ticket", ticket_}});
    if (forget) offered_.erase(pendingRequest_->id);
    pendingRequest_.reset();
  }
  ++ticket_;
}

void ApprovalPrompt::reset_approval_prompt() {
  clear_approval();
  offered_.clear();
}

void ApprovalPrompt::invalidate_stale_approval(const Json& list, bool requirePending,
                                               ServiceTime now) {
  const auto isLive = [&](const Json& entry) {
    return entry.at("id") == pendingRequest_->id &&
           (!requirePending || entry.at("state") == "pending") &&
           now < entry.at("expiresAt").get<ServiceTime>();
  };
  if (pendingRequest_ && std::none_of(list.begin(), list.end(), isLive)) clear_approval();
}

}  // namespace pelmar
