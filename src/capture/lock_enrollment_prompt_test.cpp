#include "capture/lock_enrollment_prompt.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmar {
namespace {

constexpr RECT kScreen{0, 0, 1280, 720};

INPUT key(WORD vk, bool up = false) {
  INPUT record{.type = INPUT_KEYBOARD};
  record.ki = {.wVk = vk, .dwFlags = up ? static_cast<DWORD>(KEYEVENTF_KEYUP) : 0};
  return record;
}

INPUT unit(wchar_t value) {
  INPUT record{.type = INPUT_KEYBOARD};
  record.ki = {.wScan = static_cast<WORD>(value), .dwFlags = KEYEVENTF_UNICODE};
  return record;
}

INPUT mouse(DWORD flags, LONG dx = 0, LONG dy = 0) {
  INPUT record{.type = INPUT_MOUSE};
  record.mi = {.dx = dx, .dy = dy, .dwFlags = flags};
  return record;
}

class Prompt : public testing::Test {
 protected:
  void show(bool choiceOffered, std::int32_t method = kMethodPassword) {
    prompt.show(L"user", 3, choiceOffered, method);
    draw();
  }
  void draw() { ASSERT_NE(render_enrollment_prompt(prompt, kScreen), nullptr); }
  void feed(std::vector<INPUT> records) {
    prompt.handleInput(records.data(), static_cast<std::uint32_t>(records.size()));
  }
  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> found;
    for (const PromptRegion& region : prompt.regions()) found.push_back(region.id);
    return found;
  }
  // An absolute move to the middle of a region, on this screen of the virtual desktop.
  INPUT to(std::uint32_t id) {
    for (const PromptRegion& region : prompt.regions()) {
      if (region.id != id) continue;
      const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
      const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
      const double x = (region.rect.left + region.rect.right) / 2.0;
      const double y = (region.rect.top + region.rect.bottom) / 2.0;
      return mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                   static_cast<LONG>(x * 65535 / (width - 1)),
                   static_cast<LONG>(y * 65535 / (height - 1)));
    }
    ADD_FAILURE() << "no region " << id;
    return {};
  }
  void click(std::uint32_t pressed, std::uint32_t released) {
    feed({to(pressed), mouse(MOUSEEVENTF_LEFTDOWN), to(released), mouse(MOUSEEVENTF_LEFTUP)});
  }
  std::wstring submitted() {
    feed({key(VK_RETURN), key(VK_RETURN, true)});
    return prompt.takePassword().value_or(L"(none)");
  }

  LockEnrollmentPrompt prompt;
};

TEST_F(Prompt, TypingEditsThePasswordAndShortcutsTypeNothing) {
  show(false);
  feed({key('A'), key('A', true), key('B'), key(VK_BACK), key('C')});
  EXPECT_EQ(submitted(), L"ac");
  EXPECT_EQ(prompt.takePassword(), std::nullopt);
  EXPECT_EQ(prompt.screen(), kScreenChecking);

  prompt.setAttemptsLeft(2);
  EXPECT_EQ(prompt.screen(), kScreenWrongPassword);
  // Control+V and Alt+letter are shortcuts; an emoji leaves with one backspace.
  feed({key(VK_CONTROL), key('V'), key('V', true), key(VK_CONTROL, true), key(VK_MENU), key('X'),
        key(VK_MENU, true)});
  EXPECT_EQ(prompt.screen(), kScreenWrongPassword);
  feed({key(VK_SHIFT), key('Q'), key(VK_SHIFT, true), unit(0xD83D), unit(0xDE00), unit(L'\t'),
        unit(L'z'), key(VK_BACK), key(VK_BACK)});
  EXPECT_EQ(prompt.screen(), kScreenPassword);
  EXPECT_EQ(submitted(), L"Q");
}

TEST_F(Prompt, TheFieldHoldsAtMost256Units) {
  show(false);
  std::vector<INPUT> records(300, unit(L'x'));
  feed(records);
  EXPECT_EQ(submitted().size(), kPromptPasswordUnits);
}

TEST_F(Prompt, EnterAndEscapeOnAnEmptyFieldCloseOnlyAnOffer) {
  show(false);
  feed({key(VK_RETURN), key(VK_ESCAPE)});
  EXPECT_FALSE(prompt.takeCloseRequest());
  show(true);
  feed({key(VK_RETURN)});
  EXPECT_EQ(prompt.screen(), kScreenPassword);
  feed({key(VK_RETURN)});
  EXPECT_TRUE(prompt.takeCloseRequest());
  EXPECT_FALSE(prompt.takeCloseRequest());
  feed({key(VK_ESCAPE)});
  prompt.reset();
  EXPECT_FALSE(prompt.takeCloseRequest());
}

TEST_F(Prompt, ButtonsActOnlyWhenPressedAndReleasedOnThem) {
  show(true);
  EXPECT_EQ(ids(),
            (std::vector<std::uint32_t>{kRegionContinue, kRegionLater, kRegionDontAskAgain}));
  // A relative move before any absolute one leaves the pointer unknown.
  feed({mouse(MOUSEEVENTF_MOVE, 640, 360), mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP)});
  EXPECT_EQ(prompt.screen(), kScreenChoose);

  click(kRegionDontAskAgain, kRegionDontAskAgain);
  EXPECT_TRUE(prompt.dontAskAgain());
  click(kRegionContinue, kRegionLater);
  EXPECT_EQ(prompt.screen(), kScreenChoose);
  EXPECT_FALSE(prompt.takeCloseRequest());
  click(kRegionContinue, kRegionContinue);
  EXPECT_EQ(prompt.screen(), kScreenPassword);
  draw();
  EXPECT_EQ(ids(),
            (std::vector<std::uint32_t>{kRegionRegister, kRegionLater, kRegionShowPassword}));
  feed({unit(L'p')});
  click(kRegionRegister, kRegionLater);
  EXPECT_EQ(prompt.screen(), kScreenPassword);
  click(kRegionLater, kRegionLater);
  EXPECT_TRUE(prompt.takeCloseRequest());
  click(kRegionRegister, kRegionRegister);
  EXPECT_EQ(prompt.takePassword(), L"p");
}

TEST_F(Prompt, TheMethodChoosesTheStepAndAChoiceIsTakenOnce) {
  show(true, kMethodWindowsHello);
  feed({key(VK_RETURN)});
  EXPECT_EQ(prompt.screen(), kScreenWindowsHello);
  draw();
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{kRegionWindowsHello, kRegionPasswordInstead,
                                               kRegionLater}));
  click(kRegionWindowsHello, kRegionWindowsHello);
  EXPECT_EQ(prompt.screen(), kScreenChecking);
  EXPECT_EQ(prompt.takeChoice(), kChoiceWindowsHello);
  EXPECT_EQ(prompt.takeChoice(), std::nullopt);

  // Hidden while Windows asks; a message brings it back.
  prompt.dismiss();
  EXPECT_FALSE(prompt.visible());
  EXPECT_EQ(render_enrollment_prompt(prompt, kScreen), nullptr);
  prompt.setMessage(L"again");
  EXPECT_TRUE(prompt.visible());
  EXPECT_EQ(prompt.screen(), kScreenWindowsHello);
  draw();
  click(kRegionPasswordInstead, kRegionPasswordInstead);
  EXPECT_EQ(prompt.screen(), kScreenPassword);

  show(true, kMethodNone);
  feed({key(VK_RETURN), key(VK_RETURN)});
  EXPECT_EQ(prompt.takeChoice(), kChoiceWithoutPassword);
}

TEST_F(Prompt, AnInactivePromptTakesNothing) {
  prompt.setMessage(L"text");
  prompt.setError(L"text");
  EXPECT_FALSE(prompt.active());
  EXPECT_EQ(render_enrollment_prompt(prompt, kScreen), nullptr);
  show(false);
  feed({unit(L'a')});
  prompt.setError(L"failed");
  EXPECT_EQ(prompt.screen(), kScreenFinal);
  draw();
  EXPECT_TRUE(ids().empty());
  // The final message only closes, and only an offer.
  feed({unit(L'b'), key(VK_RETURN)});
  EXPECT_EQ(prompt.takePassword(), std::nullopt);
  EXPECT_FALSE(prompt.takeCloseRequest());
}

TEST_F(Prompt, TheCardScalesAndIsOpaque) {
  show(false);
  const RECT small{100, 50, 740, 530};
  const auto* pixels = static_cast<const std::uint32_t*>(render_enrollment_prompt(prompt, small));
  ASSERT_NE(pixels, nullptr);
  // At 640 × 480 the scale is 0.5: a card of 230 pixels, one register button across it.
  const std::vector<PromptRegion> regions = prompt.regions();
  ASSERT_EQ(regions.size(), 2U);
  EXPECT_EQ(regions[0].rect.left, 217);
  EXPECT_EQ(regions[0].rect.right, 423);
  for (int index = 0; index < 640 * 480; index += 997) EXPECT_EQ(pixels[index] >> 24, 0xFFU);

  // A pointer at desktop (origin + x, origin + y) hits the region that holds (x, y): the toggle.
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  const RECT toggle = regions[1].rect;
  const double x = small.left + (toggle.left + toggle.right) / 2.0;
  const double y = small.top + (toggle.top + toggle.bottom) / 2.0;
  feed({mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, static_cast<LONG>(x * 65535 / (width - 1)),
              static_cast<LONG>(y * 65535 / (height - 1))),
        mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP)});
  EXPECT_TRUE(prompt.snapshotFor({small.left, small.top})->showText);
}

TEST(LockEnrollHidden, WritesOneValueAViewer) {
  const std::string id(64, 'c');
  ASSERT_TRUE(lock_enroll_hidden(id));
  DWORD value = 0;
  DWORD bytes = sizeof value;
  EXPECT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\PelmarWindows\\Preferences\\LockEnrollHidden",
                   std::wstring(64, L'c').c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 1U);
}

}  // namespace
}  // namespace pelmar
