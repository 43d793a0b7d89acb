#include <windowsx.h>

#include <algorithm>
#include <string_view>

#include "base/unicode.h"
#include "shell/window_fixture.h"

namespace pelmar {
namespace {

// Han, kana and their punctuation, and Thai: scripts whose words stand without blanks between
// them. Windows' DrawText breaks their lines between words; Wine's only at blanks.
bool is_cjk(wchar_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}
bool is_thai(wchar_t c) { return c >= 0x0E00 && c <= 0x0E7F; }

bool starts_no_line(wchar_t c) {
  constexpr std::wstring_view kClosing =
      L"\u3001\u3002\uFF0C\uFF0E\u30FB\uFF1A\uFF1B\uFF1F\uFF01\u30FC\u3005\u300D\u300F"
      L"\uFF09\uFF3D\u3009\u300B\u3041\u3043\u3045\u3047\u3049\u3063\u3083\u3085\u3087"
      L"\u30A1\u30A3\u30A5\u30A7\u30A9\u30C3\u30E3\u30E5\u30E7,.!?:;)]}%";
  // Thai vowels and marks that follow their consonant.
  const bool thaiFollowing = c == 0x0E30 || c == 0x0E31 || c == 0x0E32 || c == 0x0E33 ||
                             (c >= 0x0E34 && c <= 0x0E3A) || c == 0x0E45 ||
                             (c >= 0x0E47 && c <= 0x0E4E);
  return thaiFollowing || kClosing.find(c) != std::wstring_view::npos;
}

bool ends_no_line(wchar_t c) {
  constexpr std::wstring_view kOpening = L"\u300C\u300E\uFF08\uFF3B\u3008\u300A([{";
  // Thai vowels written before their consonant.
  return (c >= 0x0E40 && c <= 0x0E44) || kOpening.find(c) != std::wstring_view::npos;
}

// Whether a line may end between the two letters. Windows finds Thai words with a dictionary;
// here a Thai line may end between any two syllables, which asks a little less room.
bool may_break(wchar_t before, wchar_t after) {
  if (after == L' ') return false;
  if (before == L' ') return true;
  if (starts_no_line(after) || ends_no_line(before)) return false;
  return is_cjk(before) || is_cjk(after) || (is_thai(before) && is_thai(after));
}

int width_of(HDC dc, std::wstring_view text) {
  while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// The room that a label's text takes when its lines are broken as Windows breaks them.
SIZE wrapped_size(HDC dc, std::wstring_view text, int width) {
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  int lines = 0;
  int widest = 0;
  while (true) {
    const std::size_t feed = text.find(L'\n');
    std::wstring_view paragraph = text.substr(0, feed);
    if (paragraph.ends_with(L'\r')) paragraph.remove_suffix(1);
    std::size_t start = 0;
    do {
      std::size_t end = paragraph.size();
      int lineWidth = 0;
      for (std::size_t next = start + 1; next <= paragraph.size(); ++next) {
        if (next < paragraph.size() && !may_break(paragraph[next - 1], paragraph[next])) continue;
        const int pieceWidth = width_of(dc, paragraph.substr(start, next - start));
        if (pieceWidth > width && lineWidth > 0) break;
        end = next;
        lineWidth = pieceWidth;
        if (pieceWidth > width) break;
      }
      widest = std::max(widest, lineWidth);
      ++lines;
      start = end;
      while (start < paragraph.size() && paragraph[start] == L' ') ++start;
    } while (start < paragraph.size());
    if (feed == std::wstring_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return {widest, lines * metrics.tmHeight};
}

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
      if (isOfClass(control, L"Static")) {
        const SIZE room = size_of(client_rect(control));
        const SIZE needed = neededFor(control);
        EXPECT_TRUE(needed.cx <= room.cx && needed.cy <= room.cy)
            << "clipped: " << text << " needs " << needed.cx << " x " << needed.cy << " in "
            << room.cx << " x " << room.cy;
      }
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

  static SIZE size_of(const RECT& rect) { return {rect.right - rect.left, rect.bottom - rect.top}; }

  // The room that the label's text takes, wrapped at the label's width.
  static SIZE neededFor(HWND label) {
    const MemoryDc dc(CreateCompatibleDC(nullptr));
    const Selection withFont(dc.get(), GetWindowFont(label));
    const std::wstring text = window_text(label);
    RECT needed = client_rect(label);
    if (std::ranges::any_of(text, [](wchar_t c) { return is_cjk(c) || is_thai(c); })) {
      return wrapped_size(dc.get(), text, needed.right);
    }
    DrawTextW(dc.get(), text.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    return size_of(needed);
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
