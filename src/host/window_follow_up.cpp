/*
 * Reads the foreground window's state and, after a display mode change, places the recorded window
 * again until its client area fills the monitor. record must run before the change and arm after
 * it; tick then checks at intervals, and follow decides whether the window has settled, needs
 * another placement or should be left alone. A changed identity or monitor, an expired watch or a
 * refusal by follow ends in disarm, which drops both the record and the watch.
 */
#include "host/window_follow_up.h"

#include <algorithm>

namespace pelmar {
namespace {

constexpr Milliseconds kWatchLength{1800};
constexpr Milliseconds kFirstCheck{150};
constexpr Milliseconds kCheckInterval{120};
constexpr Milliseconds kPlacementPause{350};
constexpr int kMaxTries = 3;
constexpr LONG kMaxMarginPixels = 256;
constexpr SIZE kSmallestMonitor{320, 240};

bool is_eligible(const ForegroundInputState& state, const GUITHREADINFO& gui) {
  const auto& id = state.identity;
  const HWND window = id.window;
  return id.process != GetCurrentProcessId() && window != GetShellWindow() &&
         window != GetDesktopWindow() && IsWindowVisible(window) && !IsIconic(window) &&
         !IsZoomed(window) && !GetWindow(window, GW_OWNER) &&
         GetAncestor(window, GA_ROOT) == window && !(id.style & WS_CHILD) &&
         (id.style & (WS_POPUP | WS_CAPTION)) &&
         !(id.extendedStyle & (WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE)) &&
         !(gui.flags & (GUI_INMENUMODE | GUI_INMOVESIZE)) && state.dpi != 0;
}

// The frame whose client area is the monitor.
std::optional<RECT> covering_frame(const ForegroundInputState& window) {
  const RECT& monitor = window.monitor;
  const LONG left = window.client.left - window.frame.left;
  const LONG top = window.client.top - window.frame.top;
  const LONG right = window.frame.right - window.client.right;
  const LONG bottom = window.frame.bottom - window.client.bottom;
  // With frame {-8, -8, 1288, 728} around client {0, 0, 1280, 720} the four margins are 8, so a
  // 1920 by 1080 monitor at the origin gives {-8, -8, 1928, 1088}. A client reaching outside its
  // frame gives a negative margin and is refused.
  const auto [least, most] = std::minmax({left, top, right, bottom});
  if (least < 0 || most > kMaxMarginPixels || width_of(monitor) < kSmallestMonitor.cx ||
      height_of(monitor) < kSmallestMonitor.cy) {
    return std::nullopt;
  }
  return RECT{monitor.left - left, monitor.top - top, monitor.right + right,
              monitor.bottom + bottom};
}

}  // namespace

std::optional<ForegroundInputState> foreground_input_state() {
  const HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  ForegroundInputState state{.identity = {.window = window}};
  auto& id = state.identity;
  id.thread = GetWindowThreadProcessId(window, &id.process);

  POINT origin{};
  MONITORINFOEXW monitor{};
  monitor.cbSize = sizeof monitor;
  GUITHREADINFO gui{.cbSize = sizeof gui};
  LASTINPUTINFO input{.cbSize = sizeof input};
  // A window that touches no monitor yields a null handle here, so GetMonitorInfoW fails and the
  // result is empty.
  if (id.thread == 0 || !GetWindowRect(window, &state.frame) ||
      !GetClientRect(window, &state.client) || !ClientToScreen(window, &origin) ||
      !GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONULL), &monitor) ||
      !GetGUIThreadInfo(id.thread, &gui) || !GetLastInputInfo(&input)) {
    return std::nullopt;
  }
  // GetClientRect answers relative to the client's own corner, so the rectangle is moved to screen
  // coordinates before it is compared with the monitor.
  OffsetRect(&state.client, origin.x, origin.y);
  state.monitor = monitor.rcMonitor;
  state.dpi = GetDpiForWindow(window);
  id.monitorName = monitor.szDevice;
  id.lastInputTick = input.dwTime;
  id.style = GetWindowLongPtrW(window, GWL_STYLE);
  id.extendedStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
  return is_eligible(state, gui) ? std::optional(state) : std::nullopt;
}

bool place_window(HWND window, const RECT& rect) {
  // Asynchronous, because the window's thread may hang.
  return SetWindowPos(window, nullptr, rect.left, rect.top, width_of(rect), height_of(rect),
                      SWP_ASYNCWINDOWPOS | SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_NOZORDER);
}

bool foreground_window_unchanged(const ForegroundInputState& before,
                                 const ForegroundInputState& now) {
  return before.identity == now.identity;
}

void WindowFollowUp::record(const std::wstring& deviceName) {
  disarm();
  const auto window = look_();
  if (window && window->identity.monitorName == deviceName && window->coversMonitor())
    recorded_ = window;
}

void WindowFollowUp::arm(TimePoint now) {
  const auto window = lookAtRecorded();
  // An unchanged monitor rectangle leaves nothing to stretch, so the record is dropped too.
  if (!window || same_rect(window->monitor, recorded_->monitor)) return disarm();
  watch_ =
      Watch{window->monitor, window->frame, window->dpi, now + kWatchLength, now + kFirstCheck};
}

void WindowFollowUp::tick(TimePoint now) {
  if (!watch_) return;
  if (now >= watch_->expiresAt) return disarm();
  if (now < watch_->nextCheckAt) return;
  const auto window = lookAtRecorded();
  if (!window || !same_rect(window->monitor, watch_->monitor) || !follow(*window, now)) disarm();
}

void WindowFollowUp::disarm() {
  recorded_.reset();
  watch_.reset();
}

// The identity holds the last input tick, so a key press or mouse move since record also makes
// this empty, and both callers then disarm.
std::optional<ForegroundInputState> WindowFollowUp::lookAtRecorded() const {
  const auto window = recorded_ ? look_() : std::nullopt;
  return window && foreground_window_unchanged(*recorded_, *window) ? window : std::nullopt;
}

bool WindowFollowUp::follow(const ForegroundInputState& window, TimePoint now) {
  Watch& watch = *watch_;
  // Stores the new DPI while comparing the old one, so a DPI change excuses a moved frame for one
  // check.
  const bool sameDpi = std::exchange(watch.dpi, window.dpi) == window.dpi;
  watch.nextCheckAt = now + kCheckInterval;
  if (window.coversMonitor()) {
    watch.settled = true;
    watch.frame = window.frame;
    return true;
  }
  // After settling, a frame change without a DPI change is taken as deliberate and the window is
  // let go.
  const bool movedOnPurpose = watch.settled && sameDpi && !same_rect(window.frame, watch.frame);
  const auto frame = covering_frame(window);
  if (movedOnPurpose || watch.tries >= kMaxTries || !frame) return false;

  ++watch.tries;
  // Replaces the 120 ms interval, because the default placement is asynchronous and may not show
  // by then.
  watch.nextCheckAt = now + kPlacementPause;
  watch.frame = *frame;
  return place_(window.identity.window, *frame);
}

}  // namespace pelmar
