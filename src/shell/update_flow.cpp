#include "shell/update_flow.h"

#include "base/error.h"
#include "i18n/localize.h"
#include "ipc/host_control.h"

namespace pelmar {
namespace {

const wchar_t* finish_session_first() {
  return localize(L"진행 중인 원격 연결을 마친 뒤 설치해 주세요.");
}

bool request_service_update(bool resume) {
  const auto reply = request_host_control(HostControlCommand::updateNow,
                                          resume ? HostLaunchMode::resume : HostLaunchMode::show);
  return reply && reply->status == HostControlStatus::deferredByUpdate;
}

}  // namespace

void UpdateFlow::start(const Features& features, HWND window) {
  const bool started = features.makeUpdater && ignore_failure([&] {
                         updater_ = features.makeUpdater(window, kStateChangedMessage);
                         updater_->check(false);
                       });
  if (started) return;
  pages_.showUpdateButtons(false, false, false, localize(L"업데이트 설정을 확인하지 못했어요."));
}

void UpdateFlow::onButton(TimePoint now) {
  if (!updater_) return;
  const UpdateService::State update = updater_->state();
  if (update.checking) return;
  if (!update.available) return updater_->check(true);
  if (!update.staged && !serviceHost_) return updater_->download();
  if (inSession() || !pages_.state().accountIdle())
    return offerInstallAgain(finish_session_first());
  if (!account_.exists()) {
    return offerInstallAgain(localize(L"계정 상태를 확인한 뒤 다시 시도해 주세요."));
  }
  preparation_ = {update.stagedId, now + kPreparationLimit};
  pages_.showUpdateButtons(true, true, true, localize(L"원격 접속 상태를 정리하고 있어요."));
  account_.postType("prepareUpdate");
}

void UpdateFlow::onStateChanged() {
  if (!updater_ || preparing()) return;
  const UpdateService::State update = updater_->state();
  pages_.showUpdateButtons(update.checking, update.available,
                           update.staged || (update.available && serviceHost_), update.status);
}

void UpdateFlow::checkAutomatically() {
  if (updater_ && !preparing()) updater_->check(false);
}

void UpdateFlow::tick(TimePoint now) {
  if (preparation_ && now >= preparation_->deadline) {
    account_.postType("cancelUpdate");
    offerInstallAgain(localize(L"업데이트 준비가 늦어 취소했어요. 다시 시도해 주세요."));
  }
  checkAutomatically();
}

bool UpdateFlow::onPreparation(const Json& event) {
  const bool accepted = event.value("accepted", false);
  if (!preparation_ || !accepted || inSession()) {
    if (accepted) account_.postType("cancelUpdate");
    if (preparation_) offerInstallAgain(finish_session_first());
    return false;
  }
  const bool resume = event.value("resume", false);
  if (serviceHost_ ? request_service_update(resume)
                   : updater_->launch_update_helper(preparation_->stagedId, resume)) {
    return true;
  }
  account_.postType("cancelUpdate");
  offerInstallAgain(localize(L"업데이트 설치를 준비하지 못했어요. 다시 시도해 주세요."));
  return false;
}

void UpdateFlow::offerInstallAgain(const wchar_t* reason) {
  preparation_.reset();
  pages_.showUpdateButtons(false, true, true, reason);
}

}  // namespace pelmar
