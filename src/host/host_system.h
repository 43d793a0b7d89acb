#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/rect.h"
#include "display/monitors.h"

namespace pelmar {

struct VirtualDesktopBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The rectangle of all monitors, as Windows reports it at this moment. Any thread.
VirtualDesktopBounds virtual_desktop_bounds();

struct CursorState {
  POINT position{};
  HCURSOR shape = nullptr;
  bool showing = false;
  // Touch or a pen is in use, and the position means nothing.
  bool suppressed = false;
};

// A synthetic pen. Destroying it lifts the pen.
class PenDevice {
 public:
  virtual ~PenDevice() = default;
  virtual bool inject(const POINTER_PEN_INFO& pen) = 0;
};

// The Windows that a session looks at and acts on. Any thread may call.
class HostSystem {
 public:
  virtual ~HostSystem() = default;

  virtual TimePoint now() const = 0;
  virtual std::int64_t unixMilliseconds() const = 0;

  // Whether input goes to this process's own desktop.
  virtual bool onOwnDesktop() const = 0;
  // Whether the desktop agent serves whichever desktop has the input.
  virtual bool agentAvailable() const = 0;

  // Both return how many records were inserted. The first may go through the desktop agent.
  virtual std::size_t sendInput(std::span<INPUT> records) = 0;
  virtual std::size_t sendLocalInput(std::span<INPUT> records) = 0;

  // In the layout of the foreground window, with the 0xE0 prefix of an extended key.
  virtual unsigned scanCode(std::uint16_t virtualKey) const = 0;
  // In this process's layout, without a prefix.
  virtual unsigned plainScanCode(std::uint16_t virtualKey) const = 0;

  virtual bool penAvailable() const = 0;
  // Null on failure.
  virtual std::unique_ptr<PenDevice> createPen() = 0;

  virtual std::optional<CursorState> cursor() const = 0;
  virtual VirtualDesktopBounds virtualDesktop() const = 0;
  // Grows whenever Windows announces a change of displays or devices.
  virtual std::uint64_t displayChanges() const = 0;
  // Empty when the handle no longer stands for the display of that name.
  virtual std::optional<RECT> monitorRect(HMONITOR monitor,
                                          const std::wstring& deviceName) const = 0;
  virtual std::optional<Monitor> findMonitor(const std::wstring& deviceName) const = 0;

  bool inputDesktopReachable() const { return onOwnDesktop() || agentAvailable(); }
};

// Whether input has to be relayed to a secure desktop.
inline bool screen_input_allowed(const HostSystem& system) {
  return !system.onOwnDesktop() && system.agentAvailable();
}

// The way to desktops that this process cannot reach by itself. Any thread may call.
class InputRelay {
 public:
  virtual ~InputRelay() = default;
  virtual bool available() = 0;
  virtual std::size_t relayInput(std::span<INPUT> records) = 0;
};

// Without a relay, input reaches only this process's own desktop.
std::unique_ptr<HostSystem> make_windows_system(std::shared_ptr<InputRelay> relay);

}  // namespace pelmar
