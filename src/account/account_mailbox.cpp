#include "account/account_mailbox.h"

#include <utility>

namespace pelmar {
namespace {

constexpr std::size_t kMaxCommands = 64;

}  // namespace

void AccountMailbox::post(Json command) {
  const std::string type = json_string(command, "type").value_or("");
  if (type == "logout") {
    cancelAllWork();
  } else if (type == "cancelComputer") {
    ++outboundGeneration_;
  } else if (type == "codeShare" && json_bool(command, "enabled") != true) {
    ++codeShareGeneration_;
  } else if (type == "connectCode" || type == "connectComputer") {
    command["outboundIntent"] = outboundGeneration();
  }

  const std::scoped_lock lock(mutex_);
  // A peer reports its end only once; dropping that would leave a dead session current.
  if (commands_.size() < kMaxCommands || type == "peerFailure") {
    commands_.push_back(std::move(command));
  }
  wake_.notify_all();
}

std::vector<Json> AccountMailbox::take(const std::stop_token& stop, Milliseconds limit) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, stop, limit, [&] { return !commands_.empty(); });
  return std::exchange(commands_, {});
}

void AccountMailbox::cancelAllWork() {
  ++outboundGeneration_;
  ++codeShareGeneration_;
}

void AccountMailbox::setViewerSession(std::shared_ptr<ViewerLink> session, std::uint64_t intent) {
  const std::scoped_lock lock(mutex_);
  // The previous one is let go by the caller's argument, outside the lock.
  viewerSession_.swap(session);
  viewerIntent_ = intent;
}

std::shared_ptr<ViewerLink> AccountMailbox::viewerSession() const {
  const std::scoped_lock lock(mutex_);
  return intent_matches(viewerIntent_) ? viewerSession_ : nullptr;
}

}  // namespace pelmar
