#pragma once

#include <string>

#include "base/clock.h"
#include "i18n/localize.h"

namespace pelmar {

// What the viewer shows of a Mac's input source: a request the Mac leaves unanswered, then a
// status grown old, else the last status. `statusAt` is zero until a status that succeeded came.
inline std::wstring input_source_line(bool pending, TimePoint toggledAt, TimePoint statusAt,
                                      const std::wstring& text, TimePoint now) {
  if (pending && now - toggledAt > Seconds(5)) {
    return localize(L"입력기 응답을 확인하지 못했어요. 원격 앱 상태를 확인해 주세요.");
  }
  if (statusAt != TimePoint{} && now - statusAt > Seconds(10)) {
    return localize(L"원격 입력기 상태 확인 대기");
  }
  return text;
}

}  // namespace pelmar
