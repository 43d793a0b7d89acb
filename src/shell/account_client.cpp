#include "shell/account_client.h"

#include "base/ui.h"

namespace pelmar {

std::unique_ptr<OutboundViewer> AccountClient::offeredViewer() {
  return runtime_ ? runtime_->offeredViewer() : nullptr;
}

void AccountClient::post(Json command) {
  if (runtime_) runtime_->post(std::move(command));
}

void AccountClient::request(Json command) {
  if (!runtime_) return;
  pages_.setAccountRequestPending(true);
  post(std::move(command));
}

void AccountClient::sendAccountCommand(Command command) {
  const PageState& state = pages_.state();
  const AccountStatus& account = state.account;
  if (command == Command::toggleCodeSharing) {
    if (state.accountIdle()) request({{"type", "codeShare"}, {"enabled", !account.codeSharing}});
    return;
  }
  if (state.firstRunPreparation && !readiness_complete(state.checklist)) return;
  if (command == Command::cancelSignIn) return request({{"type", "cancelLogin"}});
  if (!state.accountIdle()) return;
  if (command == Command::signInOrOut) {
    request({{"type", account.signedIn ? "logout" : "login"}});
  } else if (command == Command::toggleSharing) {
    request({{"type", "share"}, {"enabled", !account.sharing}, {"unattended", true}});
  } else if (command == Command::refreshStatus && account.signedIn) {
    postType("refresh");
  }
}

void AccountClient::updateDirectoryVisibility(bool hidden) {
  const PageState& state = pages_.state();
  const bool listsDevices = state.page == Page::home || state.page == Page::registeredDevices;
  const bool visible = !hidden && runtime_ && state.account.signedIn && listsDevices &&
                       IsWindowVisible(window_) && !IsIconic(window_) && owns_foreground(window_);
  if (std::exchange(directoryVisible_, visible) != visible) {
    post({{"type", "directoryVisible"}, {"visible", visible}});
  }
}

void AccountClient::finishFirstRunPreparation() {
  const PageState& state = pages_.state();
  if (!state.firstRunPreparation || !readiness_complete(state.checklist) ||
      !state.account.signedIn || !state.account.remoteReady) {
    return;
  }
  save_setup_progress(false);
  pages_.endFirstRun();
  updateDirectoryVisibility();
}

}  // namespace pelmar
