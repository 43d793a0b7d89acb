/*
 * Turns the page state and the host's JSON status into the localized sentences that the pages
 * show. The functions are pure: they read their arguments, choose texts by a fixed priority and
 * change no state. Small helpers read single JSON values and put a default in place of a missing
 * one, so an incomplete status still gives a full text. host_status_text joins the stream,
 * graphics, rate, sound and permission lines; the readiness functions turn preparation results
 * into one line per item. The order of the tests in the heading and detail functions decides which
 * condition wins when several hold.
 */
#include "shell/pages/status_texts.h"

#include <format>

#include "base/connection_code.h"
#include "base/unicode.h"
#include "i18n/localize.h"
#include "i18n/user_text.h"

namespace pelmar {
namespace {

// Rates arrive in bits per second and are shown in megabits: 20,000,000 becomes 20.0.
constexpr double kBitsPerMegabit = 1'000'000;

// A key for which json_bool gives no value counts as off, so a permission that is not mentioned is
// shown as not granted.
bool is_set(const Json& object, std::string_view key) {
  return json_bool(object, key).value_or(false);
}

std::wstring whole(const Json& object, std::string_view key) {
  return std::to_wstring(json_int64(object, key).value_or(0));
}

// Rounds to one decimal after dividing: 4,260,000 with a divisor of 1,000,000 is 4.26 and gives
// "4.3", and 29.97 gives "30.0". A missing value gives "0.0", so a caller that must tell missing
// from zero has to test for the key first.
std::wstring tenths(const Json& object, std::string_view key, double divisor = 1) {
  return std::format(L"{:.1f}", json_number(object, key).value_or(0) / divisor);
}

std::wstring stream_line(const Json& status, std::string_view state) {
  if (state == "filesOnly") return localize(L"파일 연결 · 화면·소리 전송 중단");
  if (state == "paused") return localize(L"화면 전송 잠시 대기 · 같은 연결 유지");
  if (state == "recovering") return localize(L"연결 복구 대기");
  // A missing or unknown state ends here too, so the size and codec below are read for a running
  // screen stream alone.
  if (state != "screen") return localize(L"화면 연결 준비 중");
  return localize(L"화면 ") + whole(status, "width") + L" × " + whole(status, "height") + L" · " +
         (is_set(status, "hevc") ? L"HEVC" : L"H.264") + localize(L" 하드웨어");
}

std::wstring rate_lines(const Json& status) {
  std::wstring text = localize(L"\n설정 ") + whole(status, "targetFPS") + L" FPS · " +
                      tenths(status, "targetBitrate", kBitsPerMegabit) + L" Mbps";
  // The settings above are known before the first measurement. Until a sample arrives, a waiting
  // line takes the place of the measured ones.
  const Json* sample = json_member(status, "sample");
  if (!sample) return text + localize(L"\n실측 자료 대기 중");
  text += localize(L"\n실측 캡처 ") + tenths(*sample, "captureFPS");
  text += localize(L" · 인코딩 ") + tenths(*sample, "windowsEncodedFPS");
  text += localize(L" · 전송 ") + tenths(*sample, "windowsSendFPS") + L" FPS";
  text +=
      localize(L"\n전송 ") + tenths(*sample, "windowsVideoBitrateBps", kBitsPerMegabit) + L" Mbps";
  // Tested by key, because tenths would show a missing encoding time as a measured 0.0 ms.
  if (sample->contains("encodeMS")) {
    text += localize(L" · 인코딩 ") + tenths(*sample, "encodeMS") + L" ms";
  }
  return text;
}

std::wstring sound_line(const Json& status) {
  std::wstring text = localize(L"\n시스템 소리 · ");
  text += is_set(status, "audioCapture") ? localize(L"캡처 중") : localize(L"중단됨");
  // The muted output takes precedence: the notice about the kept local setting is looked at only
  // when the output is not isolated.
  if (is_set(status, "audioOutputIsolated")) {
    text += localize(L" · PC 출력 음소거");
  } else if (json_string(status, "audioOutputNotice") == "userOutputPreserved") {
    text += localize(L" · 로컬 설정 유지");
  }
  return text;
}

// Used by both the hero detail and the info text, so that they agree on when a failure matters: no
// viewer is connected, sharing of either kind is on, and there is a text to show.
bool shows_failure_notice(const AccountStatus& account) {
  return !account.connected && !account.failureNotice.empty() &&
         (account.sharing || account.codeSharing);
}

const wchar_t* windows_error_hint(std::uint32_t code) {
  constexpr std::uint32_t kWin32Facility = 0x8007'0000;
  // An HRESULT that wraps a Win32 error carries the error in its low 16 bits: 0x80070005 becomes
  // 5, access denied. A plain Win32 code passes unchanged, and an HRESULT of another facility
  // stays whole and reaches the default text.
  if ((code & 0xFFFF'0000) == kWin32Facility) code &= 0xFFFF;
  switch (code) {
    case 2:  // File not found.
    case 3:  // Path not found.
      return localize(L"폴더나 설정을 찾지 못했어요");
    case 5:  // Access denied.
      return localize(L"Windows 접근 권한을 확인하세요");
    case 32:  // Sharing violation.
    case 33:  // Lock violation.
      return localize(L"다른 프로그램이 사용 중이에요");
    case 53:    // Bad network path.
    case 67:    // Bad network name.
    case 1231:  // Network unreachable.
      return localize(L"폴더가 있는 드라이브 연결을 확인하세요");
    default:
      return localize(L"오류 정보를 복사해 문의해 주세요");
  }
}

const wchar_t* item_state_text(const ReadinessItem& item, const wchar_t* fallback) {
  switch (item.state) {
    case PreparationState::checking:
      return localize(L"확인 중");
    case PreparationState::ready:
      return localize(L"준비됨");
    case PreparationState::off:
      return localize(L"사용 안 함");
    case PreparationState::defaultMissing:
      return localize(L"기본 폴더 설정 미완료");
    case PreparationState::failed:
      // Leaves the switch, because a failure needs its reason: the caller's fallback is used when
      // none was recorded, and otherwise the hint for that reason.
      break;
  }
  return item.failure.reason == SetupReason::none ? fallback : folder_error_text(item.failure);
}

}  // namespace

std::wstring notice_text(std::string_view key) { return utf8_to_wide(localize_utf8(key)); }

const wchar_t* hero_heading_text(const AccountStatus& account) {
  if (account.connected) {
    return account.filesOnly ? localize(L"PC에 연결되어 있어요") : localize(L"PC를 사용 중입니다");
  }
  // Waiting for a code comes before account recovery, so an account server that cannot be reached
  // does not hide that a code connection is still possible.
  if (account.codeSharing) return localize(L"코드 연결을 기다리고 있어요");
  if (account.accountRecovering) return localize(L"계정 서버 연결을 기다리고 있어요");
  if (account.sharing) return localize(L"연결할 준비가 됐어요");
  return account.sessionFailed ? localize(L"연결에 문제가 있어요")
                               : localize(L"PC 화면을 공유하세요");
}

std::wstring hero_detail_text(const PageState& state) {
  const AccountStatus& account = state.account;
  // The device name leads when it is known. If hostStatus is not an object yet, the permission
  // summary is empty and the second line stays blank.
  if (account.connected && !account.connectedDeviceName.empty()) {
    return account.connectedDeviceName + localize(L" · 직접 연결\n") +
           (account.filesOnly ? localize(L"화면·소리 전송 중단")
                              : permission_summary_text(state.hostStatus));
  }
  if (account.connected && account.filesOnly) {
    return localize(
        L"화면과 소리는 전송하지 않아요. 연결된 기기에서 화면 공유를 다시 켤 수 있어요.");
  }
  if (!account.connected) {
    // Recovery is tested before the failure notice and therefore hides it, unless a code is being
    // shared.
    if (account.accountRecovering && !account.codeSharing) {
      return localize(L"이 PC의 로그인과 공유 설정을 유지하고 자동으로 다시 연결해요.");
    }
    if (shows_failure_notice(account)) return account.failureNotice;
    if (account.sessionFailed && account.sharing) {
      return localize(L"이전 연결이 종료됐어요. 다른 기기에서 다시 접속할 수 있어요.");
    }
  }
  if (account.codeSharing)
    return localize(L"10자리 코드로 연결을 요청하면 이 PC에서 허용할 수 있어요.");
  if (account.signedIn) {
    return localize(L"같은 계정으로 로그인한 다른 기기의 기기 목록에서 이 PC를 선택하세요.");
  }
  return localize(
      L"계정으로 로그인하거나 10자리 코드 연결을 켜면 다른 기기에서 이 PC에 연결할 수 있어요.");
}

std::wstring pc_code_text(std::wstring_view code) {
  // Grouping happens after normalizing, so separators in the input cannot shift the gap:
  // 1234567890 becomes "12345 67890". The insertion at position 5 relies on the normalizer
  // returning at least five characters, since insert throws beyond the end.
  const std::optional<std::string> digits = normalize_connection_code(code);
  if (!digits) return localize(L"아직 코드가 없어요");
  return utf8_to_wide(*digits).insert(5, L" ");
}

std::wstring permission_summary_text(const Json& permissions) {
  if (!permissions.is_object()) return {};
  // Viewing is the base permission, so the first part is present for any object, even an empty
  // one; the others are appended when set.
  std::wstring text =
      is_set(permissions, "control") ? localize(L"원격 제어 허용") : localize(L"보기만 허용");
  if (is_set(permissions, "clipboard")) text += localize(L" · 복사·붙여넣기");
  if (is_set(permissions, "fileRead")) text += localize(L" · 파일 보기");
  if (is_set(permissions, "fileWrite")) text += localize(L" · 파일 받기");
  return text;
}

std::wstring host_status_text(const Json& status) {
  // An empty object is treated like no object at all. Without this test it would read as a stream
  // in preparation that allows viewing only.
  if (!status.is_object() || status.empty()) {
    return localize(L"접속하면 실제 화면과 전송 상태가 표시돼요.");
  }
  const std::string state = json_string(status, "state").value_or("");
  std::wstring text = stream_line(status, state);
  // With files only there is no picture to encode, so the graphics device is left out. Its name
  // goes through device_row_label, which keeps a line break inside the name from adding a line to
  // the text.
  if (const auto gpu = json_string(status, "gpu"); gpu && state != "filesOnly") {
    text += L'\n' + device_row_label(*gpu);
  }
  if (state == "screen") text += rate_lines(status) + sound_line(status);
  text += L'\n' + permission_summary_text(status);
  if (state == "screen") {
    text += localize(L"\n전송 측정값이며 수신 기기의 재생·전체 지연 측정값은 아니에요.");
  }
  return text;
}

std::wstring infoStatusText(const PageState& state) {
  // The failure replaces the whole text, the sound warning included.
  if (shows_failure_notice(state.account)) return state.account.failureNotice;
  const wchar_t* warning =
      state.audioRestorePending
          ? localize(L"소리 설정 복원이 남아 있어요. Windows 소리 설정을 확인해 주세요.\n")
          : L"";
  // The warning brings its own line break, so nothing has to be added between the two parts when
  // it is empty.
  return warning + host_status_text(state.hostStatus);
}

const wchar_t* folder_error_text(const SetupFailure& failure) {
  switch (failure.reason) {
    // The numeric code is read for this reason alone; the others are explained by the reason
    // itself.
    case SetupReason::system:
      return windows_error_hint(failure.code);
    case SetupReason::unsupportedDrive:
      return localize(L"이 PC의 로컬 폴더를 선택하세요");
    case SetupReason::linkedPath:
      return localize(L"연결된 경로의 실제 폴더를 선택하세요");
    case SetupReason::changedFolder:
      return localize(L"폴더가 변경됐어요. 다시 선택하세요");
    case SetupReason::missingStartup:
    case SetupReason::differentStartup:
      return localize(L"자동 실행 등록을 다시 준비하세요");
    default:
      return localize(L"오류 정보를 복사해 문의해 주세요");
  }
}

// The fallback matters just for a failed item without a reason. The label is made a string first,
// because two character pointers cannot be joined with +.
std::wstring checklist_item_text(const wchar_t* label, const ReadinessItem& item,
                                 const wchar_t* fallback) {
  return std::wstring(label) + L" · " + item_state_text(item, fallback);
}

std::wstring readiness_summary_text(const ReadinessChecklist& checklist) {
  const std::wstring shared = checklist_item_text(localize(L"파일 보기"), checklist.shared,
                                                  localize(L"공유 위치를 확인해 주세요"));
  const std::wstring receive = checklist_item_text(localize(L"파일 받기"), checklist.receive,
                                                   localize(L"받을 폴더의 접근·쓰기 권한 확인"));
  const std::wstring login = checklist_item_text(localize(L"자동 실행"), checklist.login,
                                                 localize(L"Windows 시작 앱 설정을 확인해 주세요"));
  return shared + L'\n' + receive + L'\n' + login;
}

}  // namespace pelmar
