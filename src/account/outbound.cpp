#include "account/outbound.h"

#include "base/connection_code.h"
#include "base/trace.h"
#include "base/unicode.h"
#include "i18n/user_text.h"

namespace pelmar {
namespace {

constexpr const char* kCancelledText = "컴퓨터 연결 요청을 취소했어요.";
constexpr const char* kCodeCancelledText = "코드 연결 요청을 취소했어요.";

// The codes of a connectionFailure record, besides HTTP statuses.
enum FailureCode { kCodeRefused = 1, kRequestFailed = 2, kSessionFailed = 3 };

void record_failure(int code) {
  record_connection_event(HistoryKind::connectionFailure, {code}, /*persist=*/true);
}

std::uint64_t intent_of(const Json& command) {
  return command.value("outboundIntent", std::uint64_t{0});
}

const char* refusal_text(const APIError& error) {
  if (error.word() == "viewer_required") {
    return "이 계정 서버는 Windows에서 다른 컴퓨터로 연결하는 업데이트가 아직 적용되지 않았어요.";
  }
  return error.status() == http_status::kConflict
             ? "다른 기기가 사용 중이에요. 해당 연결이 끝난 뒤 다시 연결해 주세요."
             : "컴퓨터 연결을 요청하지 못했어요. 기기 상태를 새로고침해 주세요.";
}

const char* interruption_text(const OutboundConnection& connection) {
  if (!connection.isByCode())
    return "원격 컴퓨터 연결을 유지하지 못했어요. 이 PC의 공유 대기는 유지돼요.";
  return connection.session()
             ? "코드 연결을 유지하지 못했어요. 컴퓨터의 상태를 확인해 주세요."
             : "코드 연결을 요청하지 못했어요. 코드와 상대 컴퓨터의 상태를 확인해 주세요.";
}

std::string ending_text(const ViewerLink::Status& status, bool byCode) {
  const bool failed = status.outcome == ViewerLink::Outcome::failed;
  if (byCode) {
    return failed ? "코드 연결이 종료됐어요. 컴퓨터의 허용 상태를 확인한 뒤 다시 요청해 주세요."
                  : "코드 연결을 마쳤어요.";
  }
  if (status.reason == "Remote Windows desktop locked") return user_error_text(status.reason);
  return failed ? "원격 컴퓨터 연결이 종료됐어요. 이 PC의 공유 대기는 유지돼요."
                : "원격 연결을 마쳤어요.";
}

}  // namespace

void Outbound::publish_viewer_notice(const std::string& text, bool adapterUnavailable) const {
  services_.emit({{"type", "viewerNotice"},
                  {"text", text},
                  {"adapterUnavailable", adapterUnavailable},
                  {"pending", connection_ && !connection_->session()}});
}

void Outbound::begin(std::uint64_t intent, const char* notice) {
  connection_.emplace(services_, makeViewer_, intent);
  record_connection_event(HistoryKind::outboundRequest, {});
  publish_viewer_notice(notice);
}

void Outbound::connectCode(const Json& command) {
  const std::uint64_t intent = intent_of(command);
  if (!services_.mailbox.intent_matches(intent)) return;
  if (isBusy()) {
    return publish_viewer_notice(
        "이미 다른 컴퓨터에 연결 중이에요. 원격 창을 닫은 뒤 다시 요청해 주세요.");
  }
  try {
    const auto code =
        normalize_connection_code(utf8_to_wide(command.at("code").get<std::string>()));
    require(code.has_value(), "Invalid connection code");
    begin(intent, "기기의 연결 코드를 확인하고 있어요.");
    connection_->connectByCode(*code);
    publish_viewer_notice("컴퓨터에서 연결 요청을 허용해 주세요.");
  } catch (const std::exception&) {
    const bool wanted = services_.mailbox.intent_matches(intent);
    if (wanted) record_failure(kCodeRefused);
    end_viewer_connection("Code connection failed");
    publish_viewer_notice(
        wanted ? "코드로 연결하지 못했어요. 상대 기기의 코드 연결 상태와 코드를 확인해 주세요."
               : kCodeCancelledText);
  }
}

// Nothing when the user cancelled meanwhile.
std::optional<Json> Outbound::select(const Json& command, std::uint64_t intent) {
  const DeviceDirectory& directory = devices_.directory();
  const std::string id = command.value("id", "");
  std::string generation = command.value("generation", "");
  // The user chose from the cached list, which holds no keys.
  if (generation.empty() && directory.knowsOtherDevice(devices_.owner(), id)) {
    devices_.fetch();
    if (!services_.mailbox.intent_matches(intent) || services_.stop.stop_requested()) {
      return std::nullopt;
    }
    generation = directory.generation();
  }
  std::optional<Json> selection = directory.selectedComputer(devices_.owner(), id, generation);
  require(selection.has_value(), "기기 목록이 바뀌었어요. 새로고침 후 다시 선택해 주세요.");
  return selection;
}

void Outbound::connectComputer(const Json& command) {
  const std::uint64_t intent = intent_of(command);
  if (!services_.mailbox.intent_matches(intent)) return;
  if (isBusy()) {
    return publish_viewer_notice(
        "이미 다른 컴퓨터에 연결 중이에요. 원격 창을 닫은 뒤 다시 선택해 주세요.");
  }
  try {
    require(services_.http.signedIn(), "로그인 후 컴퓨터에 연결할 수 있어요.");
    const std::optional<Json> selection = select(command, intent);
    if (!selection) return;
    begin(intent, "컴퓨터에 연결을 요청하고 있어요.");
    const RemoteComputerSelection host = parse_remote_selection(command.at("id"), *selection);
    connection_->connectTo(host);
    publish_viewer_notice(
        host.isWindows
            ? "선택한 컴퓨터에 연결을 요청했어요. 승인이 필요하면 해당 컴퓨터에 표시돼요."
            : "선택한 컴퓨터에 연결을 요청했어요.");
  } catch (const APIError& error) {
    record_failure(error.status());
    end_viewer_connection("Remote account request failed");
    publish_viewer_notice(refusal_text(error));
  } catch (const std::exception& error) {
    record_failure(kRequestFailed);
    end_viewer_connection(error.what());
    publish_viewer_notice(user_error_text(error.what()));
  }
}

void Outbound::cancel() {
  end_viewer_connection("Viewer connection cancelled");
  publish_viewer_notice(kCancelledText);
}

void Outbound::abandon(const std::string& reason) {
  if (!isBusy()) return;
  end_viewer_connection(reason);
  publish_viewer_notice(kCancelledText);
}

void Outbound::maintain(ServiceTime now) {
  if (!connection_ || finishEndedSession()) return;
  // A session that is being built must not change which text its failure gets.
  const char* text = interruption_text(*connection_);
  try {
    connection_->maintain(now);
  } catch (const std::exception& error) {
    record_failure(kRequestFailed);
    end_viewer_connection(error.what());
    publish_viewer_notice(text);
  }
}

bool Outbound::finishEndedSession() {
  if (!connection_->session()) return false;
  const ViewerLink::Status status = connection_->session()->status();
  const bool byCode = connection_->isByCode();
  const bool cancelled = byCode && connection_->isCancelled();
  if (!cancelled && status.outcome == ViewerLink::Outcome::running) return false;

  if (status.outcome == ViewerLink::Outcome::failed) record_failure(kSessionFailed);
  // A cancelled session is still running, and its window has to learn that it is over.
  end_viewer_connection(cancelled ? "Viewer connection cancelled" : "");
  publish_viewer_notice(cancelled ? kCodeCancelledText : ending_text(status, byCode),
                        !cancelled && status.reason == "No compatible viewer video decoder");
  return true;
}

void Outbound::end_viewer_connection(const std::string& reason) {
  if (connection_ && connection_->session() && !reason.empty())
    connection_->session()->fail(reason);
  connection_.reset();
}

}  // namespace pelmar
