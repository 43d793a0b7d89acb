#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelmar {

// Black covers over every monitor, excluded from screen capture, that any local input lifts. It
// owns a thread with its own message loop; `request`, `available` and `destroy` are for any thread.
class MonitorCurtain {
 public:
  // Called on the curtain thread; must not block.
  using StatusCallback = std::function<void(bool active, std::string notice)>;
  using MonitorProvider = std::function<std::vector<RECT>()>;

  // Returns a started curtain whose availability is known.
  static std::unique_ptr<MonitorCurtain> create(StatusCallback status,
                                                MonitorProvider monitors = {});
  MonitorCurtain(const MonitorCurtain&) = delete;
  MonitorCurtain& operator=(const MonitorCurtain&) = delete;
  ~MonitorCurtain() { destroy(); }

  // Asynchronous; requests that pile up before the thread gets to them become one.
  void request(bool wanted);
  bool available() const { return available_; }
  bool active() const { return active_; }
  // Stops and joins the thread, which takes the covers and hooks down.
  void destroy();

 private:
  friend LRESULT CALLBACK curtain_window_proc(HWND, UINT, WPARAM, LPARAM);
  friend LRESULT CALLBACK curtain_keyboard_hook(int, WPARAM, LPARAM);
  friend LRESULT CALLBACK curtain_mouse_hook(int, WPARAM, LPARAM);

  MonitorCurtain(StatusCallback status, MonitorProvider monitors);
  void run(std::promise<void>& started);
  void layout();
  HWND createCover(const RECT& rect);
  void notify(bool active, const std::string& notice);
  void clear(bool notifyNow, const std::string& notice);
  void postEscape();

  StatusCallback status_;
  MonitorProvider monitors_;
  std::thread thread_;
  std::atomic<bool> available_ = false;
  std::atomic<bool> active_ = false;
  std::atomic<bool> wanted_ = false;
  std::atomic<bool> applyPending_ = false;
  std::atomic<bool> escapePending_ = false;
  std::atomic<DWORD> threadId_ = 0;
  std::string unavailableReason_ = "Unsupported Windows version or desktop composition";
  std::vector<HWND> covers_;
  HWND escape_ = nullptr;
  HHOOK keyboardHook_ = nullptr;
  HHOOK mouseHook_ = nullptr;
  std::vector<RECT> rects_;
};

// The rectangle of every monitor, at most 33. Throws "Monitor inventory incomplete".
std::vector<RECT> curtain_monitors();

}  // namespace pelmar
