#include "i18n/user_text.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxLabelBytes = 1024;

struct ErrorRule {
  std::vector<std::string_view> patterns;
  std::string_view text;
};

// The first rule that matches wins. Patterns are plain substrings: "ice" is also in "device".
const std::vector<ErrorRule>& error_rules() {
  static const std::vector<ErrorRule> rules = {
      // A store that only a process at High integrity can read: trying again never helps.
      {{"administrator rights"},
       "이 PC의 계정은 관리자 권한으로 보호돼 있어요. 펠마르 설치파일로 다시 설치한 뒤 펠마르를 열어 주세요. 계정 정보는 그대로 유지돼요."},
      {{"virtual display", "가상 화면", "모니터 없는 연결"},
       "모니터 없는 연결을 준비하지 못했어요. PC 설정의 접속·제어에서 가상 화면 구성 요소를 설치·복구해 주세요."},
      {{"locked", "secure desktop", "unlock windows"},
       "PC가 잠겨 있거나 보호된 화면이 열려 있어요. PC 화면을 확인한 뒤 다시 연결해 주세요."},
      {{"keyboard", "mouse input", "unicode input", "input release"},
       "이 창에 원격 입력을 전달하지 못했어요. PC에서 창의 권한을 확인해 주세요."},
      {{"audio", "loopback"},
       "PC 소리를 준비하지 못했어요. 출력 장치를 확인한 뒤 다시 연결해 주세요."},
      {{"영상 인코더를 시작하지 못했어요"}, "영상 인코더를 시작하지 못했어요."},
      {{"video", "encoder", "hevc", "capture", "gpu", "brim"},
       "화면 전송을 계속하지 못했어요. 잠시 후 다시 연결해 주세요."},
      {{"login", "apple", "credential"},
       "계정 연결을 확인하지 못했어요. 계정 화면에서 로그인 상태를 확인해 주세요."},
      {{"display", "monitor"}, "화면 설정을 적용하지 못했어요. PC의 모니터 상태를 확인해 주세요."},
      {{"signal", "socket", "connection", "channel", "ice"},
       "연결을 유지하지 못했어요. 네트워크를 확인한 뒤 다시 연결해 주세요."},
      {{"signature", "nonce", "invalid", "session"},
       "연결 정보를 확인하지 못했어요. 기기 목록에서 이 PC를 다시 선택해 주세요."},
  };
  return rules;
}

bool disturbs_layout(wchar_t unit) {
  const bool control = unit < 0x20 || unit == 0x7F;
  const bool direction = (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
  return control || direction;
}

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

std::string user_error_text(std::string_view message) {
  const std::string lowered = ascii_lower(message);
  const auto occurs = [&](std::string_view pattern) { return contains_text(lowered, pattern); };
  for (const ErrorRule& rule : error_rules()) {
    if (std::ranges::any_of(rule.patterns, occurs)) return std::string(rule.text);
  }
  return "작업을 완료하지 못했어요. 잠시 후 다시 시도해 주세요.";
}

std::wstring device_row_label(std::string_view text, std::size_t maxUnits) {
  std::wstring label = text.size() <= kMaxLabelBytes ? utf8_to_wide_or_empty(text) : L"";
  std::erase_if(label, disturbs_layout);
  if (label.size() > maxUnits) label.resize(maxUnits);
  if (!label.empty() && is_high_surrogate(label.back())) label.pop_back();
  return label.empty() ? localize(L"연결된 기기") : label;
}

}  // namespace pelmar
