#include <gmock/gmock.h>

#include "i18n/language.h"
#include "i18n/localize.h"
#include "i18n/ui_string_table.h"
#include "i18n/user_text.h"

namespace pelmar {
namespace {

TEST(Localize, FindsEveryKeyAndLeavesOthersAlone) {
  for (const auto& row : wide_string_table()) {
    ASSERT_EQ(localize(std::wstring(row.key).c_str()), row.texts[ui_language_index()]);
  }
  for (const auto& row : utf8_string_table()) {
    ASSERT_EQ(localize_utf8(row.key), row.texts[ui_language_index()]);
  }
  EXPECT_STREQ(localize(L"설정 "), L"설정 ");
  EXPECT_EQ(localize_utf8(""), "");
}

TEST(Language, TagsMatchByAliasCaseAndPrefix) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"KO", L"ko"},    {L"zh_TW", L"zh-Hant"},      {L"zh", L"zh-Hans"}, {L"de-CH-1996", L"de"},
      {L"iw-IL", L"he"}, {L"sr-Latn-BA", L"sr-Latn"}, {L"pt-AO", L"pt"}};
  for (const auto& [name, tag] : cases) {
    const int item = match_language_tag(name);
    ASSERT_GT(item, 0) << name;
    EXPECT_EQ(languages()[item - 1].tag, tag);
  }
  EXPECT_EQ(match_language_tag(L"gsw-CH"), 0);
  EXPECT_EQ(language_menu_items().size(), 46u);
}

TEST(UserErrorText, TheFirstMatchingRuleWins) {
  const auto english = [](const char* message) { return localize_utf8(user_error_text(message)); };
  using testing::StartsWith;
  EXPECT_THAT(english("Invalid signal signature"), StartsWith("The connection could not"));
  EXPECT_THAT(english("Create session ID (5)"), StartsWith("The connection information"));
  EXPECT_THAT(english("Desktop Capture lost the display"), StartsWith("Screen transmission"));
  EXPECT_THAT(english("영상 인코더를 시작하지 못했어요."), StartsWith("The video encoder"));
  EXPECT_THAT(english(""), StartsWith("The task"));
  EXPECT_THAT(english("Saved account needs administrator rights. Existing data was preserved."),
              StartsWith("This PC's account is protected with administrator rights."));
}

TEST(DeviceRowLabel, IsBoundedAndHarmless) {
  EXPECT_EQ(device_row_label("a\u202Eb\n\u2066c"), L"abc");
  EXPECT_EQ(device_row_label(std::string(39, 'x') + "😀"), std::wstring(39, L'x'));
  for (const std::string& unusable :
       {std::string("\x01"), std::string("\xC3"), std::string(1025, 'x')}) {
    EXPECT_EQ(device_row_label(unusable), L"Connected device");
  }
}

}  // namespace
}  // namespace pelmar
