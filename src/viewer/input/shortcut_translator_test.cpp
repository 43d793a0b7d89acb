/*
 * Feeds key sequences to the translator and compares the events that reach a recording sink. Each
 * test passes its own settings with the calls, and a flag lets the sink refuse events. The order
 * of the events matters as much as their content, because modifiers must change before a
 * translated key goes down and return after it goes up.
 */
#include "viewer/input/shortcut_translator.h"

#include "base/testing.h"

namespace pelmar {
namespace {

using Event = ShortcutTranslator::KeyEvent;
constexpr std::uint32_t kCtrlScan = 0x1D, kCScan = 0x2E, kVScan = 0x2F, kAltScan = 0x38;

struct Translating : testing::Test {
  ShortcutTranslator make(bool isMac) {
    // Events are recorded even when refused. The sink refers to the fixture, so a translator must
    // not outlive its test.
    return ShortcutTranslator(isMac, [this](const Event& event) {
      sent.push_back(event);
      return accept;
    });
  }

  std::vector<Event> sent;
  bool accept = true;
  DesktopInputSettings settings;
};

// The defaults describe a translated key: no scan code and not physical.
Event down(std::uint16_t key, std::uint32_t kinds, std::uint32_t scan = 0, bool physical = false,
           bool extended = false) {
  return {key, scan, extended, true, false, kinds, physical};
}
Event up(std::uint16_t key, std::uint32_t kinds, std::uint32_t scan = 0, bool physical = false,
         bool extended = false) {
  return {key, scan, extended, false, false, kinds, physical};
}

TEST_F(Translating, CtrlShortcutsBecomeCommandOnAMacAndModifiersReturn) {
  auto translator = make(true);
  EXPECT_TRUE(translator.key(settings, 17, kCtrlScan, false, true, false));
  EXPECT_TRUE(translator.key(settings, 'C', kCScan, false, true, false));
  EXPECT_TRUE(translator.key(settings, 'C', kCScan, false, false, false));
  EXPECT_TRUE(translator.key(settings, 17, kCtrlScan, false, false, false));
  // Ctrl goes out at once, since no shortcut is known yet. Pressing C then lifts it and presses
  // Command; releasing C undoes both in the same order, with the old modifier going up first.
  EXPECT_EQ(sent, (std::vector<Event>{down(162, kChordCtrl), up(162, 0), down(91, kChordWin),
                                      down('C', kChordWin), up('C', kChordWin), up(91, 0),
                                      down(162, kChordCtrl), up(162, 0)}));
}

TEST_F(Translating, RightCtrlAltGrAndTheRemoteStyleStayUntranslated) {
  {
    auto translator = make(true);
    // The extended flag turns 17 into right Ctrl, which blocks the Mac form, so C keeps its scan
    // code.
    translator.key(settings, 17, kCtrlScan, true, true, false);
    translator.key(settings, 'C', kCScan, false, true, false);
    EXPECT_EQ(sent.back(), down('C', kChordCtrl, kCScan, true));
  }
  sent.clear();
  {
    auto translator = make(true);
    translator.key(settings, 17, kCtrlScan, false, true, false);
    // Extended Alt completes the AltGr pair with the left Ctrl already down.
    translator.key(settings, 18, kAltScan, true, true, false);
    translator.key(settings, 'V', kVScan, false, true, false);
    EXPECT_EQ(sent.back(), down('V', kChordCtrl | kChordAlt, kVScan, true));
  }
  sent.clear();
  settings.profile = 1;
  auto translator = make(true);
  translator.key(settings, 17, kCtrlScan, false, true, false);
  translator.key(settings, 'C', kCScan, false, true, false);
  // Comparing the whole list also proves that Ctrl was never lifted in between.
  EXPECT_EQ(sent, (std::vector<Event>{down(162, kChordCtrl), down('C', kChordCtrl, kCScan, true)}));
}

TEST_F(Translating, MacFormsAndRulesFollowOneTable) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> modifiers;
    std::uint16_t key;
    InputChord expected;
    bool physical = false;
  };
  const Case cases[] = {
      {"Alt F4 quits", {18}, 115, {'Q', kChordWin}},
      {"redo", {17, 16}, 'Y', {'Z', kChordShift | kChordWin}},
      {"save as", {17, 16}, 'S', {'S', kChordShift | kChordWin}},
      {"not a listed letter", {17}, 'G', {'G', kChordCtrl}, true},
      {"a rule first", {17}, 'X', {'Q', kChordAlt}},
  };
  // Ctrl + X has a built-in Mac form as well, so this shows that the rule takes precedence.
  settings.rules = {{{'X', kChordCtrl}, {'Q', kChordAlt}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // A new translator for each case keeps the modifiers of the previous one from staying down.
    auto translator = make(true);
    for (std::uint16_t modifier : c.modifiers)
      translator.key(settings, modifier, 0, false, true, false);
    ASSERT_TRUE(translator.key(settings, c.key, 0x10, false, true, false));
    // Modifier changes are sent before the key, so the last event is the key itself.
    const Event& pressed = sent.back();
    EXPECT_EQ(InputChord(pressed.key, pressed.modifiers), c.expected);
    EXPECT_EQ(pressed.physical, c.physical);
    EXPECT_EQ(pressed.scanCode, c.physical ? 0x10u : 0u);
  }
}

TEST_F(Translating, SharedOutputsRepeatsAndStrayReleases) {
  settings.rules = {{{'A', 0}, {'B', 0}}};
  auto translator = make(false);
  EXPECT_TRUE(translator.key(settings, 'A', 0x1E, false, true, false));
  EXPECT_TRUE(translator.key(settings, 'B', 0x30, false, true, false));
  // The two count as different outputs because only the second has a scan code, so neither holds
  // back the other.
  EXPECT_EQ(sent.size(), 2u);  // A as B, then the real B, which is physical.
  settings.rules = {{{'A', 0}, {'B', 0}}, {{'C', 0}, {'B', 0}}};
  sent.clear();
  auto shared = make(false);
  shared.key(settings, 'A', 0x1E, false, true, false);
  shared.key(settings, 'C', 0x2E, false, true, false);
  EXPECT_TRUE(shared.key(settings, 'A', 0x1E, false, true, true));
  shared.key(settings, 'A', 0x1E, false, false, false);
  shared.key(settings, 'C', 0x2E, false, false, false);
  // A and C share one output. The press of C is held back while A is down, and the release of A is
  // held back while C is down, leaving one press, one repeat and one release.
  EXPECT_EQ(sent,
            (std::vector<Event>{down('B', 0), {'B', 0, false, true, true, 0, false}, up('B', 0)}));
  // Neither a release nor a repeat is handled without an earlier press.
  EXPECT_FALSE(shared.key(settings, 'D', 0x20, false, false, false));
  EXPECT_FALSE(shared.key(settings, 'D', 0x20, false, true, true));
}

TEST_F(Translating, LocalInputMethodSendsNoScanCodesAndFailuresAreReported) {
  settings.ime = 1;
  auto translator = make(false);
  translator.key(settings, 'A', 0x1E, false, true, false);
  // The chord is unchanged, yet local input method mode still drops the scan code.
  EXPECT_EQ(sent.back(), down('A', 0));
  accept = false;
  EXPECT_FALSE(translator.key(settings, 17, kCtrlScan, false, true, false));
  // A is removed from the held keys before its release is sent, so the refusal is reported but the
  // key is no longer held.
  EXPECT_FALSE(translator.key(settings, 'A', 0x1E, false, false, false));
}

}  // namespace
}  // namespace pelmar
