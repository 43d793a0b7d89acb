/*
 * Runs the account on a thread of its own, with commands going in through a mailbox and events
 * coming out through the sink. If the account throws, the thread stays and answers further
 * commands with a signed-out state until it is told to stop.
 */
#include "account/windows_account.h"

#include <thread>

#include "account/account_thread.h"
#include "base/com.h"
#include "base/trace.h"
#include "i18n/user_text.h"

namespace pelmar {

class WindowsAccount::Impl {
 public:
  Impl(EventSink sink, Options options)
      : sink_(std::move(sink)),
        options_(std::move(options)),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}

  AccountMailbox mailbox;

 private:
  void run(const std::stop_token& stop) {
    // Outlives the `AccountThread` below, so COM is still there while that object is destroyed.
    const ComApartment apartment;
    trace_event(ConnectionEvent::accountStarted);
    try {
      AccountThread(mailbox, sink_, options_, stop).run();
    } catch (const std::exception& error) {
      reportDeath(user_error_text(error.what()), stop);
    }
  }

  // Every command gets this answer, so that the window never waits for one.
  void reportDeath(const std::string& text, const std::stop_token& stop) {
    constexpr Seconds kIdleWait{3600};
    const Json event = {{"type", "state"}, {"signedIn", false}, {"sharing", false}, {"text", text}};
    sink_(event);
    while (!stop.stop_requested()) {
      // Commands taken together get one event between them. An empty take only leads back to the
      // stop check.
      if (!mailbox.take(stop, kIdleWait).empty()) sink_(event);
    }
  }

  const EventSink sink_;
  const Options options_;
  // Declared last: the thread starts when the other members exist, and is stopped and joined
  // before they are destroyed.
  std::jthread thread_;
};

WindowsAccount::WindowsAccount(EventSink sink, Options options)
    : impl_(std::make_unique<Impl>(std::move(sink), std::move(options))) {}

WindowsAccount::~WindowsAccount() = default;

void WindowsAccount::post(Json command) { impl_->mailbox.post(std::move(command)); }

std::shared_ptr<ViewerLink> WindowsAccount::viewerSession() const {
  return impl_->mailbox.viewerSession();
}

}  // namespace pelmar
