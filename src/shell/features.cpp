#include "shell/features.h"

#include "account/windows_account.h"

namespace pelmar {
namespace {

class InstalledAccount : public AccountRuntime {
 public:
  InstalledAccount(EventSink sink, bool resumeSharing)
      : account_(std::move(sink), {.resumeSharing = resumeSharing, .makePeer = make_host_peer}) {}

  void post(Json command) override { account_.post(std::move(command)); }
  // The account is given no viewer factory, so it never has a session to offer.
  std::unique_ptr<OutboundViewer> offeredViewer() override { return nullptr; }

 private:
  WindowsAccount account_;
};

}  // namespace

Features installed_features() {
  return {.startAccount = [](AccountRuntime::EventSink sink, bool resumeSharing) {
    return std::make_unique<InstalledAccount>(std::move(sink), resumeSharing);
  }};
}

}  // namespace pelmar
