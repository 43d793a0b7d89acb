#include "setup/component_rows.h"

#include <gmock/gmock.h>

namespace pelmar {
namespace {

// A visible top-level window brought to the front, like the main window the owner looks at.
struct FrontWindow {
  FrontWindow() {
    window = CreateWindowExW(0, L"STATIC", L"Pelmar", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                             100, nullptr, nullptr, nullptr, nullptr);
    SetForegroundWindow(window);
  }
  ~FrontWindow() { DestroyWindow(window); }
  HWND window;
};

struct UpdateQuestion {
  bool connected = false;
  bool updateNeeded = true;
  bool answer = true;
  int asked = 0;
  int installs = 0;
  int removals = 0;

  ComponentRows rows(HWND window) {
    ComponentRowsView view{
        .settingsShown = [] { return false; },
        .viewerConnected = [this] { return connected; },
        .showGamepadStatus = [](const std::wstring&) {},
        .showDisplayStatus = [](const std::wstring&) {},
        .showHeadless = [](bool, bool) {},
        .showStatusLine = [](const std::wstring&) {},
        .confirm =
            [this](const std::wstring& question) {
              EXPECT_THAT(question, testing::HasSubstr(L"HDMI"));
              ++asked;
              return answer;
            },
        .installDisplayComponent = [this] { ++installs; },
    };
    return ComponentRows(window, std::move(view),
                         {.installed = [] { return true; },
                          .updateNeeded = [this] { return updateNeeded; },
                          .deviceName = [] { return std::wstring(); },
                          .removeVirtualDisplay = [this] { ++removals; }});
  }
};

TEST(DisplayUpdateQuestion, WaitsForTheFrontWindowAndNoViewerThenAsksOnce) {
  FrontWindow front;
  ASSERT_EQ(GetForegroundWindow(), front.window);
  FrontWindow other;
  UpdateQuestion question;
  auto rows = question.rows(front.window);

  // Behind another window, or while a viewer is connected, the question waits.
  SetForegroundWindow(other.window);
  rows.offer_display_component_update();
  SetForegroundWindow(front.window);
  question.connected = true;
  rows.offer_display_component_update();
  EXPECT_EQ(question.asked, 0);

  question.connected = false;
  rows.offer_display_component_update();
  rows.offer_display_component_update();
  EXPECT_EQ(question.asked, 1);
  EXPECT_EQ(question.installs, 1);
}

TEST(DisplayUpdateQuestion, IsNotAskedForACurrentComponentAndANoInstallsNothing) {
  FrontWindow front;
  {
    UpdateQuestion current;
    current.updateNeeded = false;
    auto rows = current.rows(front.window);
    rows.offer_display_component_update();
    // Found current once: this run does not ask again.
    current.updateNeeded = true;
    rows.offer_display_component_update();
    EXPECT_EQ(current.asked, 0);
  }
  UpdateQuestion declined;
  declined.answer = false;
  auto rows = declined.rows(front.window);
  rows.offer_display_component_update();
  EXPECT_EQ(declined.asked, 1);
  EXPECT_EQ(declined.installs, 0);
}

TEST(VirtualDisplayCleanup, RunsOnTheFirstTickThenWaitsItsThreeSeconds) {
  FrontWindow front;
  UpdateQuestion question;
  auto rows = question.rows(front.window);
  rows.offer_display_component_update();
  rows.offer_display_component_update();
  rows.offer_display_component_update();
  EXPECT_EQ(question.removals, 1);
}

}  // namespace
}  // namespace pelmar
