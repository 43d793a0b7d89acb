#include "control/control_update.h"

#include <map>
#include <stdexcept>

#include "base/testing.h"
#include "update/update_download.h"

namespace pelmar::control_update {
namespace {

struct Values {
  std::map<std::wstring, std::wstring> stored;

  Environment environment() {
    return {.writeValue = [this](const wchar_t* name,
                                 const std::wstring& value) { stored[name] = value; },
            .readValue =
                [this](const wchar_t* name) {
                  const auto found = stored.find(name);
                  return found == stored.end() ? std::wstring() : found->second;
                }};
  }
};

TEST(ControlUpdate, AttemptsAreCountedPerVersionAndTheThirdMarksItChecked) {
  Values values;
  const Environment environment = values.environment();
  EXPECT_EQ(count_attempt(environment, L"1.2.3.4"), 1u);
  EXPECT_EQ(count_attempt(environment, L"1.2.3.4"), 2u);
  EXPECT_FALSE(values.stored.contains(L"CheckedVersion"));
  EXPECT_EQ(count_attempt(environment, L"1.2.3.4"), 3u);
  EXPECT_EQ(values.stored[L"CheckedVersion"], L"1.2.3.4");
  EXPECT_EQ(values.stored[L"FailedCount"], L"3");
  // A newer version starts again; a count that is no number counts as none.
  EXPECT_EQ(count_attempt(environment, L"1.2.3.5"), 1u);
  values.stored[L"FailedCount"] = L"2x";
  EXPECT_EQ(count_attempt(environment, L"1.2.3.5"), 1u);
  values.stored[L"FailedCount"] = L"4294967295";
  EXPECT_EQ(count_attempt(environment, L"1.2.3.5"), 1u);
}

std::wstring status_of(void (*raise)()) {
  try {
    raise();
  } catch (...) {
    return failure_status();
  }
  return L"nothing";
}

TEST(ControlUpdate, AFailedPassBecomesItsStatusAndADeferralComesBackSooner) {
  EXPECT_EQ(status_of([] { throw WindowsUpdateUnavailable(); }), L"feed unavailable");
  EXPECT_EQ(status_of([] { throw std::runtime_error("Update file is unavailable"); }),
            L"failed Update file is unavailable");
  EXPECT_EQ(status_of([] { throw 3; }), L"failed");
  EXPECT_EQ(next_wait_ms(L"deferred 1.2.3.4"), 1'800'000u);
  EXPECT_EQ(next_wait_ms(L"applied 1.2.3.4 exit 0"), 21'600'000u);
}

}  // namespace
}  // namespace pelmar::control_update
