#include "devices/mic_setup/mic_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "i18n/language.h"
#include "i18n/ui_string_table.h"

namespace pelmar {
namespace {

TEST(MicSetupPaths, LieInTheCableFolderBesideTheProgram) {
  const MicSetupPaths paths = mic_setup_paths(LR"(C:\Program Files\Pelmar\PelmarMicSetup.exe)");
  EXPECT_EQ(paths.cableFolder, LR"(C:\Program Files\Pelmar\cable)");
  EXPECT_EQ(paths.installer, LR"(C:\Program Files\Pelmar\cable\VBCABLE_Setup_x64.exe)");
  // Separators before the name go with it.
  EXPECT_EQ(mic_setup_paths(LR"(D:\Tools\\/PelmarMicSetup.exe)").cableFolder, LR"(D:\Tools\cable)");
  EXPECT_TRUE(mic_setup_paths(L"PelmarMicSetup.exe").installer.empty());
}

TEST(MicrophoneLabel, IsTheProductsMicrophoneInEveryLanguage) {
  const std::map<std::wstring_view, std::wstring_view> expected = {
      {L"en", L"Pelmar Microphone"},    {L"ko", L"펠마르 마이크"},
      {L"ja", L"Pelmar マイク"},        {L"vi", L"Micrô Pelmar"},
      {L"zh-Hant", L"Pelmar 麥克風"},   {L"zh-Hans", L"Pelmar 麦克风"},
      {L"es", L"Micrófono de Pelmar"},  {L"pt", L"Microfone do Pelmar"},
      {L"fr", L"Microphone Pelmar"},    {L"it", L"Microfono Pelmar"},
      {L"nl", L"Pelmar-microfoon"},     {L"ar", L"ميكروفون Pelmar"},
      {L"de", L"Pelmar-Mikrofon"},      {L"el", L"Μικρόφωνο Pelmar"},
      {L"uk", L"Мікрофон Pelmar"},      {L"fi", L"Pelmar-mikrofoni"},
      {L"hu", L"Pelmar mikrofon"},      {L"th", L"ไมโครโฟน Pelmar"},
      {L"ro", L"Microfon Pelmar"},      {L"sk", L"Mikrofón Pelmar"},
      {L"lt", L"„Pelmar“ mikrofonas"},  {L"lv", L"Pelmar mikrofons"},
      {L"et", L"Pelmaru mikrofon"},     {L"tr", L"Pelmar mikrofonu"},
      {L"fa", L"میکروفون Pelmar"},      {L"sq", L"Mikrofoni Pelmar"},
      {L"he", L"המיקרופון של Pelmar"},  {L"ca", L"Micròfon de Pelmar"},
      {L"is", L"Pelmar-hljóðnemi"},     {L"id", L"Mikrofon Pelmar"},
      {L"pl", L"Mikrofon Pelmar"},      {L"cs", L"Mikrofon Pelmar"},
      {L"sl", L"Mikrofon Pelmar"},      {L"hr", L"Mikrofon Pelmar"},
      {L"ms", L"Mikrofon Pelmar"},      {L"bs", L"Mikrofon Pelmar"},
      {L"sr-Latn", L"Mikrofon Pelmar"}, {L"ru", L"Микрофон Pelmar"},
      {L"bg", L"Микрофон Pelmar"},      {L"bs-Cyrl", L"Микрофон Pelmar"},
      {L"sr", L"Микрофон Pelmar"},      {L"mk", L"Микрофон Pelmar"},
      {L"da", L"Pelmar-mikrofon"},      {L"nb", L"Pelmar-mikrofon"},
      {L"sv", L"Pelmar-mikrofon"},
  };
  const auto table = wide_string_table();
  const auto row =
      std::ranges::find(table, std::wstring_view(L"펠마르 마이크"), &UiStringRow<wchar_t>::key);
  ASSERT_NE(row, table.end());
  for (std::size_t index = 0; index < kLanguageCount; ++index) {
    const std::wstring_view tag = languages()[index].tag;
    ASSERT_TRUE(expected.contains(tag)) << index;
    EXPECT_EQ(std::wstring_view(row->texts[index]), expected.at(tag)) << index;
  }
}

}  // namespace
}  // namespace pelmar
