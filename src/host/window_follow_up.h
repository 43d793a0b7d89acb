#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/host_system.h"

namespace pelmar {

// The foreground window at one moment.
struct ForegroundInputState {
  // What must not change for it to count as the same window, left alone by the user.
  struct Identity {
    bool operator==(const Identity&) const = default;

    HWND window = nullptr;
    DWORD process = 0;
    DWORD thread = 0;
    DWORD lastInputTick = 0;
    LONG_PTR style = 0;
    LONG_PTR extendedStyle = 0;
    std::wstring monitorName;
  };

  bool coversMonitor() const { return !IsRectEmpty(&client) && same_rect(client, monitor); }

  Identity identity;
  // All three in screen coordinates.
  RECT frame{};
  RECT client{};
  RECT monitor{};
  UINT dpi = 0;
};

// Empty unless the foreground window is another program's ordinary top-level window, at rest.
std::optional<ForegroundInputState> foreground_input_state();
bool place_window(HWND window, const RECT& rect);
// The same window, not touched by the user in between.
bool foreground_window_unchanged(const ForegroundInputState& before,
                                 const ForegroundInputState& now);

// After a display's mode is changed, stretches a borderless game or player over it again. Peer
// thread only.
class WindowFollowUp {
 public:
  using Look = std::function<std::optional<ForegroundInputState>()>;
  using Place = std::function<bool(HWND, const RECT&)>;

  explicit WindowFollowUp(Look look = foreground_input_state, Place place = place_window)
      : look_(std::move(look)), place_(std::move(place)) {}

  // Before the change, and after one that succeeded.
  void record(const std::wstring& deviceName);
  void arm(TimePoint now);

  void tick(TimePoint now);
  void disarm();

 private:
  struct Watch {
    RECT monitor{};
    // Where the window was last seen settled, or last placed.
    RECT frame{};
    UINT dpi = 0;
    TimePoint expiresAt;
    TimePoint nextCheckAt;
    int tries = 0;
    bool settled = false;
  };

  std::optional<ForegroundInputState> lookAtRecorded() const;
  bool follow(const ForegroundInputState& window, TimePoint now);

  const Look look_;
  const Place place_;
  std::optional<ForegroundInputState> recorded_;
  std::optional<Watch> watch_;
};

}  // namespace pelmar
