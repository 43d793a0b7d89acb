#include <windowsx.h>

#include "base/unicode.h"
#include "shell/window_fixture.h"

namespace pelmar {
namespace {

// Checks whatever is shown at the window's smallest size. A scenario runs this again in Korean and
// at another DPI.
class Layout : public WindowFixture {
 protected:
  void openSmallest() {
    open();
    SetWindowPos(window->handle(), nullptr, 0, 0, 1, 1, SWP_NOZORDER);
  }

  void check(const char* page) {
    SCOPED_TRACE(page);
    const std::vector<HWND> shown = controls();
    for (const HWND control : shown) {
      const HWND parent = GetParent(control);
      const RECT rect = rect_within(control, parent);
      const std::string text = wide_to_utf8(window_text(control));
      if (isOfClass(control, L"Static")) EXPECT_TRUE(textFits(control)) << "clipped: " << text;
      if (!isOfClass(control, L"PelmarSettingsViewport")) {
        EXPECT_LE(rect.right, client_rect(parent).right) << text;
        EXPECT_LE(rect.bottom, client_rect(parent).bottom) << text;
      }
      for (const HWND other : shown) {
        const RECT otherRect = rect_within(other, parent);
        RECT common{};
        EXPECT_FALSE(other < control && GetParent(other) == parent &&
                     IntersectRect(&common, &rect, &otherRect))
            << text << " overlaps " << wide_to_utf8(window_text(other));
      }
    }
  }

 private:
  static bool isOfClass(HWND control, std::wstring_view name) {
    std::array<wchar_t, 64> buffer{};
    GetClassNameW(control, buffer.data(), buffer.size());
    return equal_ignoring_case(buffer.data(), name);
  }

  static bool textFits(HWND label) {
    const MemoryDc dc(CreateCompatibleDC(nullptr));
    const Selection withFont(dc.get(), GetWindowFont(label));
    const RECT room = client_rect(label);
    RECT needed = room;
    DrawTextW(dc.get(), window_text(label).c_str(), -1, &needed,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    return needed.bottom <= room.bottom && needed.right <= room.right;
  }
};

TEST_F(Layout, NothingIsClippedOrOverlaps) {
  openSmallest();
  const auto checkPages = [&] {
    for (const auto& [page, name] : {std::pair{Command::home, "home"},
                                     {Command::account, "account"},
                                     {Command::settings, "settings"},
                                     {Command::about, "about"},
                                     {Command::approvedDevices, "approved"},
                                     {Command::readiness, "readiness"},
                                     {Command::registeredDevices, "registered"}}) {
      command(page);
      check(name);
    }
  };
  checkPages();
  deliverState({"loginPending"});
  checkPages();
  deliverState({"signedIn", "accountRecovering"});
  checkPages();
  deliverState({"signedIn", "sharing", "codeSharing", "connected", "screenSessions"},
               {{"code", "8888888888"}, {"deviceName", "A phone with a long name"}});
  deliver({{"type", "diagnostics"},
           {"value",
            {{"state", "screen"},
             {"gpu", "GPU"},
             {"control", true},
             {"clipboard", true},
             {"fileRead", true},
             {"fileWrite", true},
             {"sample", {{"encodeMS", 1}}}}}});
  deliverDevices({device("a"), device("b"), device("c"), device("d")});
  checkPages();

  select(Command::deviceList, 0);
  command(Command::openPermissions);
  check("permissions");
  command(Command::home);
  command(Command::connectComputer);
  check("requesting");
}

TEST_F(Layout, NorDuringTheFirstRun) {
  save_setup_progress(true);
  openSmallest();
  check("folders");
  command(Command::setUpLater);
  deliverState({"loginPending"});
  check("sign-in");
  deliverState({"signedIn"});
  check("remote access");
}

}  // namespace
}  // namespace pelmar
