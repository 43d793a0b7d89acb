#include "viewer/window/viewer_window.h"

#include "base/testing.h"
#include "base/ui.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr UINT kZoomOut = 102, kZoomIn = 103, kDisconnect = 107;

HWND workspace() { return FindWindowW(L"PelmarRemoteWorkspace", nullptr); }

class Window : public testing::Test {
 protected:
  ViewerWindowCallbacks callbacks() {
    return {.snapshot = [] { return ViewerSnapshot(); },
            .send = [](std::string_view, const Json&) { return true; },
            .viewport = [this](PixelSize size,
                               const ViewerZoom& zoom) { viewports.push_back({size, zoom}); },
            .endSession = [this] { ++ended; },
            .inputProfileKey = "0123"};
  }
  void click(UINT id) { SendMessageW(workspace(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

  std::vector<std::pair<PixelSize, ViewerZoom>> viewports;
  int ended = 0;
};

TEST_F(Window, NeedsItsSnapshotAndSenderAndLeavesNoWindowWithout) {
  for (const bool withSnapshot : {false, true}) {
    ViewerWindowCallbacks partial = callbacks();
    if (withSnapshot) {
      partial.send = nullptr;
    } else {
      partial.snapshot = nullptr;
    }
    EXPECT_FAILS(ViewerWindow(kSession, ViewerInput::Platform::windows, std::move(partial)),
                 "Missing viewer workspace owner");
    EXPECT_EQ(workspace(), nullptr);
  }
}

// Refuses the video surface, the last window that construction makes.
LRESULT CALLBACK refuse_surface(int code, WPARAM window, LPARAM creation) {
  if (code == HCBT_CREATEWND) {
    const CREATESTRUCTW& made = *reinterpret_cast<CBT_CREATEWNDW*>(creation)->lpcs;
    wchar_t name[64] = {};
    GetClassNameW(reinterpret_cast<HWND>(window), name, 64);
    if ((made.style & WS_CHILD) && std::wstring_view(name) == L"PelmarRemoteWorkspace") return 1;
  }
  return CallNextHookEx(nullptr, code, window, creation);
}

TEST_F(Window, AFailedConstructionTakesItsWindowsAndHookWithIt) {
  const HHOOK hook = SetWindowsHookExW(WH_CBT, refuse_surface, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  EXPECT_FAILS(ViewerWindow(kSession, ViewerInput::Platform::windows, callbacks()),
               "Viewer video surface");
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(workspace(), nullptr);
  // The next window starts afresh, keyboard hook included.
  ViewerWindow window(kSession, ViewerInput::Platform::windows, callbacks());
  EXPECT_NE(window.surface(), nullptr);
}

TEST_F(Window, ClosingAsksTheOwnerOnceAndKeepsTheWindow) {
  ViewerWindow window(kSession, ViewerInput::Platform::windows, callbacks());
  const HWND main = GetAncestor(window.surface(), GA_ROOT);
  SendMessageW(main, WM_CLOSE, 0, 0);
  click(kDisconnect);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(IsWindow(main));
  EXPECT_EQ(window_text(GetDlgItem(main, 108)), localize(L"연결을 종료하고 있어요…"));
}

TEST_F(Window, ZoomStaysWithinOneToEightAndCentresAtOne) {
  ViewerWindow window(kSession, ViewerInput::Platform::windows, callbacks());
  for (int i = 0; i < 12; ++i) click(kZoomIn);
  EXPECT_EQ(viewports.back().second.scale, 8);
  for (int i = 0; i < 12; ++i) click(kZoomOut);
  EXPECT_EQ(viewports.back().second, ViewerZoom());
}

TEST_F(Window, OnlyAMacGetsThePasswordRow) {
  for (const auto platform : {ViewerInput::Platform::windows, ViewerInput::Platform::mac}) {
    ViewerWindow window(kSession, platform, callbacks());
    const HWND main = GetAncestor(window.surface(), GA_ROOT);
    const bool mac = platform == ViewerInput::Platform::mac;
    for (const int id : {116, 117}) {
      const HWND control = GetDlgItem(main, id);
      EXPECT_EQ(control != nullptr, mac) << id;
      if (control) EXPECT_FALSE(IsWindowVisible(control)) << id;
    }
  }
}

TEST_F(Window, MinimizingReportsAnEmptySurface) {
  ViewerWindow window(kSession, ViewerInput::Platform::windows, callbacks());
  const HWND main = GetAncestor(window.surface(), GA_ROOT);
  ASSERT_FALSE(viewports.empty());
  EXPECT_FALSE(viewports.back().first.isEmpty());
  ShowWindow(main, SW_MINIMIZE);
  EXPECT_TRUE(viewports.back().first.isEmpty());
  ShowWindow(main, SW_RESTORE);
  EXPECT_FALSE(viewports.back().first.isEmpty());
}

}  // namespace
}  // namespace pelmar
