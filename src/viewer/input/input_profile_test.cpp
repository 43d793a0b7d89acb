#include "viewer/input/input_profile.h"

#include <windows.h>

#include "base/preferences.h"
#include "base/registry.h"
#include "base/testing.h"

namespace pelmar {
namespace {

const std::string kComputer(64, 'a');

DesktopInputSettings with(auto change) {
  DesktopInputSettings settings;
  change(settings);
  return settings;
}

TEST(InputProfile, ValidityFollowsTheChordRules) {
  const InputChord win_f{'F', kChordWin};
  const InputChord shift_space{32, kChordShift};
  const std::pair<const char*, DesktopInputSettings> invalid[] = {
      {"negative profile", with([](auto& s) { s.profile = -1; })},
      {"capture 3", with([](auto& s) { s.capture = 3; })},
      {"hangul 7", with([](auto& s) { s.hangul = 7; })},
      {"equal chords", with([](auto& s) { s.release = s.fullscreen; })},
      {"win chord", with([&](auto& s) { s.fullscreen = win_f; })},
      {"no modifier", with([](auto& s) { s.release = {27, 0}; })},
      {"modifier key", with([](auto& s) { s.release = {17, kChordAlt}; })},
      {"caps lock", with([](auto& s) { s.release = {20, kChordAlt}; })},
      {"reserved delete", with([](auto& s) { s.rules = {{{46, 7}, {'A', 0}}}; })},
      {"reserved lock", with([](auto& s) { s.rules = {{{'A', 0}, {'L', kChordWin}}}; })},
      {"hangul key", with([](auto& s) { s.rules = {{{21, 0}, {'A', 0}}}; })},
      {"rule from a chord", with([](auto& s) { s.rules = {{s.release, {'A', 0}}}; })},
      {"shift space switch", with([&](auto& s) {
         s.hangul = 4;
         s.rules = {{shift_space, {'A', 0}}};
       })},
      {"same from twice", with([](auto& s) {
         s.rules = {{{'A', kChordCtrl}, {'B', 0}}, {{'A', kChordCtrl}, {'C', 0}}};
       })},
      {"65 rules", with([](auto& s) {
         for (int i = 0; i < 65; ++i) {
           s.rules.push_back(
               {{static_cast<std::uint16_t>(112 + i % 24), std::uint32_t(i / 24)}, {'A', 0}});
         }
       })},
  };
  for (const auto& [name, settings] : invalid) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(settings.valid());
  }
  EXPECT_TRUE(DesktopInputSettings{}.valid());
  EXPECT_TRUE(with([&](auto& s) {
                s.hangul = 2;
                s.rules = {{shift_space, {'A', 0}}, {{'C', kChordCtrl}, {'C', kChordWin}}};
              }).valid());
}

TEST(InputProfile, DocumentsAreReadStrictly) {
  DesktopInputSettings edited;
  edited.capture = 1;
  edited.relativeMouse = true;
  edited.rules = {{{'C', kChordCtrl}, {'C', kChordWin}}};
  const Json document = input_settings_json(edited);
  EXPECT_EQ(dump_json(document),
            R"({"capture":1,"fullscreen":{"key":122,"modifiers":3},"hangul":0,"ime":0,)"
            R"("profile":0,"relativeMouse":true,"release":{"key":27,"modifiers":3},)"
            R"("rules":[{"from":{"key":67,"modifiers":1},"to":{"key":67,"modifiers":8}}],)"
            R"("version":1})");
  EXPECT_EQ(parse_input_settings(document), edited);

  const std::pair<const char*, Json> refused[] = {
      {"/version", 2},       {"/version", 1.0},          {"/profile", 0.0},
      {"/relativeMouse", 1}, {"/rules/0/from/key", 256}, {"/fullscreen/modifiers", 16},
      {"/release/key", -1},  {"/rules/0/to", "C"},
  };
  for (const auto& [path, value] : refused) {
    SCOPED_TRACE(path);
    Json changed = document;
    changed[Json::json_pointer(path)] = value;
    EXPECT_FALSE(parse_input_settings(changed));
  }
  Json missing = document;
  missing["rules"][0]["from"].erase("modifiers");
  EXPECT_FALSE(parse_input_settings(missing));
  missing = document;
  missing.erase("hangul");
  EXPECT_FALSE(parse_input_settings(missing));
  EXPECT_FAILS(parse_input_chord(Json{{"key", 256}, {"modifiers", 0}}), "Invalid input chord");
}

TEST(InputProfile, IsStoredPerComputerAndFallsBack) {
  const Registry stored(HKEY_CURRENT_USER, viewer_input_profile_key(kComputer, false));
  DesktopInputSettings edited;
  edited.ime = 1;
  ASSERT_TRUE(save_viewer_input_profile(kComputer, false, edited));
  EXPECT_EQ(read_viewer_input_profile(kComputer, false), edited);
  EXPECT_EQ(read_viewer_input_profile(kComputer, true), DesktopInputSettings{});

  EXPECT_FALSE(save_viewer_input_profile(std::string(64, 'A'), false, edited));
  EXPECT_EQ(read_viewer_input_profile(std::string(64, 'A'), false), DesktopInputSettings{});
  EXPECT_FALSE(save_viewer_input_profile(kComputer, false, with([](auto& s) { s.ime = 2; })));

  for (const std::string& corrupt : {std::string(), std::string("{not json"),
                                     std::string(16'385, ' '), std::string(R"({"version":1})")}) {
    ASSERT_EQ(stored.writeBinary(L"ProfileV1", bytes_of(corrupt)), ERROR_SUCCESS);
    EXPECT_EQ(read_viewer_input_profile(kComputer, false), DesktopInputSettings{});
  }
}

TEST(InputProfile, ChordsAreNamedForEachSide) {
  const DesktopInputSettings defaults;
  EXPECT_EQ(input_chord_text(defaults.fullscreen, false, true), L"Ctrl + Alt + F11");
  EXPECT_EQ(input_chord_text({'C', kChordWin | kChordAlt}, true, true), L"Option + Command + C");
  EXPECT_EQ(input_chord_text({'C', kChordWin | kChordAlt}, true, false), L"Alt + Win + C");
  EXPECT_EQ(input_chord_text({37, 0}, false, false), L"←");
  EXPECT_EQ(key_display_name(135), L"F24");
  EXPECT_EQ(key_display_name(173), L"Key 173");
}

}  // namespace
}  // namespace pelmar
