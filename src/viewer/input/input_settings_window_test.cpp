/*
 * Drives a real settings window by sending it the notifications its controls would send, then
 * reads back control text, selections and the settings handed to the save callback. The fixture
 * opens the window, records each candidate and decides through one flag whether saving succeeds.
 * Captures are tested by offering hand-made key messages to the window before any dispatch, as a
 * message loop would.
 */
#include "viewer/input/input_settings_window.h"

#include "base/testing.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

// For the chord rows, the number names the modifier list and the next id is the key list, hence
// the + 1 in the tests.
constexpr int kIme = 13, kHangul = 15, kMouse = 19, kFullscreenRow = 21, kReleaseRow = 24;
constexpr int kSaveChords = 28, kRuleFrom = 42, kAddRule = 48, kCaptureKey = 8, kStatus = 90;
// Places in the key lists.
constexpr int kKeyA = 0, kKeyF11 = 46, kKeyEscape = 63;

// A key message as the queue has it.
MSG key_message(UINT message, WPARAM key, UINT scan, bool extended = false) {
  const bool up = message == WM_KEYUP || message == WM_SYSKEYUP;
  // Packs the message as Windows does: repeat count 1, the scan code from bit 16, the extended
  // flag in bit 24, and bits 30 and 31 set for a release. Pressing A with scan code 0x1E gives
  // 0x001E0001; releasing it gives 0xC01E0001.
  const LPARAM lParam = 1 | (static_cast<LPARAM>(scan) << 16) | (extended ? 1 << 24 : 0) |
                        (up ? static_cast<LPARAM>(0xC0000000) : 0);
  return {.hwnd = nullptr, .message = message, .wParam = key, .lParam = lParam};
}

class InputSettings : public testing::Test {
 protected:
  void open(DesktopInputSettings settings, bool extendedInput = true) {
    // The candidate is recorded before the result is returned, so a save that fails still appears
    // in the list. The callback uses fixture members, which outlive the window because it is
    // declared after them.
    window_.emplace(false, std::move(settings), [this](const DesktopInputSettings& candidate) {
      saved.push_back(candidate);
      return saves;
    });
    window_->show(nullptr);
    window_->setInputState(L"", extendedInput);
  }
  HWND control(int id) const { return GetDlgItem(window_->window(), id); }
  std::wstring text(int id) const { return window_text(control(id)); }
  std::wstring status() const { return text(kStatus); }
  LRESULT selection(int id) const { return SendMessageW(control(id), CB_GETCURSEL, 0, 0); }
  void choose(int id, int index) {
    // CB_SETCURSEL sends no notification to the parent, so the selection change has to be sent by
    // hand.
    SendMessageW(control(id), CB_SETCURSEL, index, 0);
    SendMessageW(window_->window(), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(control(id)));
  }
  void click(int id) {
    SendMessageW(window_->window(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(control(id)));
  }
  bool offer(MSG message) { return window_->preTranslate(message); }
  static std::wstring window_text(HWND window) {
    // GetWindowTextW returns the length without the terminator, and the resize drops the unused
    // rest. Text beyond 511 characters would be cut.
    std::wstring text(512, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), 512)));
    return text;
  }

  std::vector<DesktopInputSettings> saved;
  bool saves = true;

 private:
  std::optional<InputSettingsWindow> window_;
};

// Covers two kinds of refusal: the first two edits are stopped before the save callback runs,
// while the last reaches it and is turned down there. In each case the controls must return to the
// stored values.
TEST_F(InputSettings, RefusedEditsSayWhyAndShowTheSavedValues) {
  open({}, /*extendedInput=*/false);
  EXPECT_EQ(text(6), localize(L"기본 설정으로 사용 중이에요.\n한/영 키와 복사·붙여넣기, 마우스는 "
                              L"평소처럼 사용하세요."));

  // Relative movement needs a host that takes it.
  choose(kMouse, 1);
  EXPECT_EQ(status(), localize(L"상대 마우스를 사용하려면 원격 앱을 업데이트해 주세요."));
  EXPECT_EQ(selection(kMouse), 0);

  // The release chord may not be the full-screen one; both rows go back.
  SendMessageW(control(kReleaseRow + 1), CB_SETCURSEL, kKeyF11, 0);
  // The key list was changed without a notification, so the new chord is only considered on this
  // click.
  click(kSaveChords);
  EXPECT_EQ(status(),
            localize(L"단축키가 겹치거나 운영체제가 예약한 키예요. 다른 조합을 선택해 주세요."));
  EXPECT_EQ(selection(kReleaseRow + 1), kKeyEscape);
  EXPECT_EQ(selection(kFullscreenRow + 1), kKeyF11);
  EXPECT_TRUE(saved.empty());

  // A store that fails keeps everything as it was.
  saves = false;
  choose(kIme, 1);
  EXPECT_EQ(status(), localize(L"설정을 저장하지 못했어요. 이전 설정을 유지했어요."));
  EXPECT_EQ(selection(kIme), 0);
  // Local input method mode disables this list, so finding it enabled shows that the failed change
  // was undone here too.
  EXPECT_TRUE(IsWindowEnabled(control(kHangul)));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ime, 1);
}

// Fills the rule list to its limit of 64: 26 letters with Ctrl, 26 with Shift, and 12 further keys
// with Ctrl. The set must be valid first, so that the refusal can come only from the extra rule.
TEST_F(InputSettings, ASixtyFifthRuleIsRefused) {
  DesktopInputSettings full;
  for (const std::uint32_t modifiers : {kChordCtrl, kChordShift}) {
    for (std::uint16_t key = 'A'; key <= 'Z'; ++key) full.rules.push_back({{key, modifiers}, {}});
  }
  const std::uint16_t more[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 112, 113};
  for (const std::uint16_t key : more) {
    full.rules.push_back({{key, kChordCtrl}, {}});
  }
  // Each rule maps a chord to itself, which is enough to take up a place in the list.
  for (InputRule& rule : full.rules) rule.to = rule.from;
  ASSERT_TRUE(full.valid());
  open(full);
  // Alt + A, which no rule has yet.
  SendMessageW(control(kRuleFrom), CB_SETCURSEL, kChordAlt, 0);
  SendMessageW(control(kRuleFrom + 1), CB_SETCURSEL, kKeyA, 0);
  click(kAddRule);
  EXPECT_EQ(status(),
            localize(L"단축키가 겹치거나 운영체제가 예약한 키예요. 다른 조합을 선택해 주세요."));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(SendMessageW(control(40), LB_GETCOUNT, 0, 0), 64);

  // With one rule fewer the same one is added.
  SendMessageW(control(40), LB_SETCURSEL, 0, 0);
  click(49);
  ASSERT_EQ(saved.size(), 1u);
  // The lists still show Alt + A from the refused attempt, so nothing is selected again before
  // this click.
  click(kAddRule);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].rules.back(), (InputRule{{'A', kChordAlt}, {'C', kChordCtrl}}));
}

// Walks one capture through ignored keys, an accepted combination and the release that follows,
// then through a single-key capture and a cancelled one. A successful capture also turns local
// input method mode off, which enables the list again.
TEST_F(InputSettings, TheKoreanEnglishKeyIsCapturedFromThePressedKey) {
  DesktopInputSettings local;
  local.ime = 1;
  open(local);
  EXPECT_FALSE(IsWindowEnabled(control(kHangul)));
  click(kCaptureKey);

  // A letter keeps the capture going; Shift alone is passed over; Shift + Space is taken.
  EXPECT_TRUE(offer(key_message(WM_KEYDOWN, 'A', 0x1E)));
  EXPECT_EQ(status(), localize(L"키보드의 한/영 키를 눌러 주세요. Esc를 누르면 취소돼요."));
  EXPECT_TRUE(offer(key_message(WM_KEYDOWN, VK_SHIFT, 0x2A)));
  EXPECT_TRUE(saved.empty());
  BYTE keys[256] = {};
  // The message carries no modifier state, so Shift is set in the thread's keyboard state before
  // Space is offered. It is cleared afterwards so that later messages are not read as Shift
  // combinations.
  keys[VK_SHIFT] = keys[VK_LSHIFT] = 0x80;
  SetKeyboardState(keys);
  EXPECT_TRUE(offer(key_message(WM_KEYDOWN, VK_SPACE, 0x39)));
  keys[VK_SHIFT] = keys[VK_LSHIFT] = 0;
  SetKeyboardState(keys);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].hangul, 4);
  EXPECT_EQ(saved[0].ime, 0);
  EXPECT_EQ(selection(kHangul), 4);
  EXPECT_TRUE(IsWindowEnabled(control(kHangul)));
  EXPECT_EQ(status(), localize(L"한/영 키를 저장했어요. 원격 화면에서 평소처럼 눌러 보세요."));
  // The captured key's release is swallowed once; after that keys pass again.
  EXPECT_TRUE(offer(key_message(WM_KEYUP, VK_SPACE, 0x39)));
  EXPECT_FALSE(offer(key_message(WM_KEYUP, VK_SPACE, 0x39)));

  // Right Alt is 2; Esc cancels without a change.
  click(kCaptureKey);
  // Both Alt keys arrive as VK_MENU; the extended flag is what marks the right one.
  EXPECT_TRUE(offer(key_message(WM_SYSKEYDOWN, VK_MENU, 0x38, /*extended=*/true)));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].hangul, 2);
  click(kCaptureKey);
  EXPECT_TRUE(offer(key_message(WM_KEYDOWN, VK_ESCAPE, 0x01)));
  EXPECT_EQ(status(), localize(L"키 설정을 취소했어요. 이전 설정을 유지해요."));
  EXPECT_EQ(text(kCaptureKey), localize(L"내 한/영 키로 다시 맞추기"));
  EXPECT_EQ(saved.size(), 2u);
}

TEST_F(InputSettings, EscapeOutsideACaptureHidesTheWindow) {
  open({});
  ASSERT_TRUE(IsWindowVisible(control(4)));
  MSG escape = key_message(WM_KEYDOWN, VK_ESCAPE, 0x01);
  // No capture is running, so the message is addressed to one of the window's own controls.
  escape.hwnd = control(4);
  EXPECT_TRUE(offer(escape));
  // IsWindowVisible also takes the parents into account, so a child reports hidden once the window
  // is hidden.
  EXPECT_FALSE(IsWindowVisible(control(kStatus)));
  EXPECT_NE(control(kStatus), nullptr) << "hidden, not destroyed";
}

}  // namespace
}  // namespace pelmar
