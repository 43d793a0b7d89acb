#include "shell/viewer_host.h"

#include "base/trace.h"
#include "i18n/localize.h"
#include "i18n/user_text.h"
#include "shell/pages/status_texts.h"

namespace pelmar {
namespace {

enum class ViewerFailure { windowNotOpened = 4, sessionFailed = 5 };

void record_failure(ViewerFailure failure) {
  record_connection_event(HistoryKind::connectionFailure, {static_cast<std::int64_t>(failure)},
                          true);
}

}  // namespace

const wchar_t* viewer_decoder_unavailable_text() {
  return localize(
      L"이 PC에서 원격 영상을 열 수 없어요. 그래픽 드라이버와 Windows의 영상 디코더 지원을 확인해 주세요.");
}

void ViewerHost::openViewer() {
  std::unique_ptr<OutboundViewer> offered = account_.offeredViewer();
  if (!offered || offered->status().over()) return;
  if (viewer_ && viewer_->sessionId() == offered->sessionId()) return;
  closeViewer();
  viewer_ = std::move(offered);
  try {
    viewer_->openWindow([this] { pages_.settings().showMacDisplayFit(); });
  } catch (const std::exception& error) {
    viewer_->fail(error.what());
    record_failure(ViewerFailure::windowNotOpened);
    closeViewer();
    pages_.setNotice(localize(
        L"이 PC에서 원격 화면을 준비하지 못했어요. 하드웨어 영상 수신 상태를 확인해 주세요."));
  }
}

void ViewerHost::pollViewer() {
  openViewer();
  if (!viewer_) return;
  viewer_->tick();
  const OutboundViewer::Status status = viewer_->status();
  if (status.phase == OutboundViewer::Phase::connected &&
      !std::exchange(connectedAnnounced_, true)) {
    pages_.setNotice(localize(L"연결됐어요."));
  }
  if (!status.over()) return;
  if (status.phase == OutboundViewer::Phase::failed) record_failure(ViewerFailure::sessionFailed);
  showOutcome(status);
  closeViewer();
}

void ViewerHost::showOutcome(const OutboundViewer::Status& status) {
  if (status.failureReason == "Remote Windows desktop locked") {
    pages_.setNotice(notice_text(user_error_text(status.failureReason)));
  } else if (status.failureReason == "No compatible viewer video decoder") {
    pages_.setNotice(viewer_decoder_unavailable_text(), true);
  } else if (status.phase == OutboundViewer::Phase::ended) {
    pages_.setNotice(localize(L"원격 연결을 마쳤어요."));
  } else {
    pages_.setNotice(localize(L"원격 연결을 유지하지 못했어요. 이 PC의 공유 대기는 유지돼요."));
  }
}

void ViewerHost::closeViewer() {
  if (const std::unique_ptr<OutboundViewer> closing = std::move(viewer_)) closing->close();
  connectedAnnounced_ = false;
}

}  // namespace pelmar
