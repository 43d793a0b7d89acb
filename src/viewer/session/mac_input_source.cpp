#include "viewer/session/mac_input_source.h"

#include "base/trace.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxStatusBytes = 2048;
// Trace values of an answered switch.
constexpr int kSwitched = 31;
constexpr int kNotSwitched = 32;

// Whether a request or status names this session and the screen the Mac described last. Session
// identifiers and epochs compare without their letter case.
bool names_screen(const Json& message, const std::string& sessionId, const Json& description) {
  const Json* geometry = json_member(description, "geometry");
  const std::optional<std::string> epoch = geometry ? json_uuid(*geometry, "epoch") : std::nullopt;
  return epoch && json_uuid_equals(message, "sessionID", sessionId) &&
         json_uuid_equals(message, "epoch", *epoch);
}

}  // namespace

std::optional<std::uint64_t> MacInputSource::noteInputSourceRequest(const Json& message,
                                                                    const Json& description,
                                                                    TimePoint now) {
  const Json* input = json_member(message, "input");
  const Json* inner = input ? json_member(*input, "_0") : nullptr;
  const std::optional<std::string> kind = inner ? json_string(*inner, "kind") : std::nullopt;
  if (kind != "inputSourceToggle" && kind != "inputSourceQuery") return 0;
  const std::optional<std::uint64_t> sequence = json_unsigned(*inner, "sequence");
  if (!sequence || !names_screen(*inner, sessionId_, description)) return std::nullopt;
  // A query keeps the time of the request it follows, so that an unanswered toggle still shows.
  if (pending_ == 0 || kind == "inputSourceToggle") toggledAt_ = now;
  pending_ = *sequence;
  failureUntil_ = {};
  return sequence;
}

void MacInputSource::notSent(std::uint64_t sequence) {
  if (pending_ == sequence) pending_ = 0;
}

void MacInputSource::receiveInputSourceStatus(const Json& status, const Json& description,
                                              TimePoint now) {
  // One that cannot be read is dropped, as a Mac's answer to a past request would be.
  if (!status.is_object() || dump_json(status).size() > kMaxStatusBytes) return;
  const std::optional<std::uint64_t> sequence = json_unsigned(status, "sequence");
  const std::optional<bool> succeeded = json_bool(status, "succeeded");
  if (!sequence || !succeeded || !names_screen(status, sessionId_, description) || pending_ == 0 ||
      *sequence != pending_) {
    return;
  }
  pending_ = 0;
  trace_event(ConnectionEvent::macViewerConfig, *succeeded ? kSwitched : kNotSwitched);
  if (!*succeeded) {
    statusAt_ = {};
    failureUntil_ = now + kFailureHold;
    text_ = localize(L"한/영 전환 실패 · Mac에 한국어와 영어 입력 소스를 추가해 주세요.");
    return;
  }
  failureUntil_ = {};
  statusAt_ = now;
  const std::string language = json_string(status, "inputSourceLanguage").value_or("");
  text_ = language == "ko"      ? localize(L"원격 입력기 · 한글")
          : language == "en"    ? localize(L"원격 입력기 · 영어")
          : language == "other" ? localize(L"원격 입력기 · 다른 언어")
                                : localize(L"원격 입력기 전환 확인");
}

std::wstring MacInputSource::line(TimePoint now) const {
  if (pending_ != 0 && now - toggledAt_ > kNoAnswer) {
    return localize(L"입력기 응답을 확인하지 못했어요. 원격 앱 상태를 확인해 주세요.");
  }
  if (statusAt_ != TimePoint{} && now - statusAt_ > kStatusAge) {
    return localize(L"원격 입력기 상태 확인 대기");
  }
  return text_;
}

}  // namespace pelmar
