#pragma once

#include <gmock/gmock.h>

#include "base/registry.h"
#include "base/ui.h"
#include "shell/window.h"

namespace pelmar {

// For unit tests: the real main window, in front of an account runtime that the test plays.
class WindowFixture : public testing::Test {
 protected:
  WindowFixture() {
    preferences_key().removeKey();
    features.startAccount = [this](AccountRuntime::EventSink sink, bool) {
      sink_ = std::move(sink);
      return std::make_unique<Runtime>(*this);
    };
  }

  void open(const WindowOptions& options = {}) {
    window = Window::create(features, options);
    ShowWindow(window->handle(), SW_SHOW);
  }

  static void pump() {
    for (MSG message{}; PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);)
      DispatchMessageW(&message);
  }

  void tick() { SendMessageW(window->handle(), WM_TIMER, 1, 0); }

  bool tickUntil(const std::function<bool()>& condition) {
    for (const TimePoint limit = monotonic_now() + Seconds(60); monotonic_now() < limit; Sleep(5)) {
      tick();
      if (condition()) return true;
    }
    return false;
  }

  void deliver(Json event) {
    sink_(std::move(event));
    pump();
  }

  // As the account thread queues events faster than the window takes them.
  void deliverBatch(std::vector<Json> events) {
    for (Json& event : events) sink_(std::move(event));
    pump();
  }

  void deliverState(std::initializer_list<const char*> flags, Json event = Json::object()) {
    for (const char* flag : flags) event[flag] = true;
    event["type"] = "state";
    event.emplace("text", "");
    deliver(std::move(event));
  }

  void deliverDevices(const std::vector<Json>& rows, const char* generation = "g1") {
    deliver(
        {{"type", "registeredDevices"}, {"value", {{"rows", rows}, {"generation", generation}}}});
  }

  static Json device(const char* id, const char* platform = "Windows") {
    return {{"id", id},
            {"name", std::string("Device ") + id},
            {"platform", platform},
            {"connectionStatus", "online"}};
  }

  void command(Command id, UINT notification = 0) {
    SendMessageW(window->handle(), WM_COMMAND, MAKEWPARAM(id, notification), 0);
  }

  std::vector<HWND> controls(bool visibleOnly = true) const {
    std::vector<HWND> found;
    const auto add = [](HWND child, LPARAM list) -> BOOL {
      reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
      return TRUE;
    };
    EnumChildWindows(window->handle(), add, reinterpret_cast<LPARAM>(&found));
    if (visibleOnly) std::erase_if(found, [](HWND child) { return !IsWindowVisible(child); });
    return found;
  }

  // Null unless it is shown.
  HWND control(Command id) const {
    for (const HWND child : controls()) {
      if (GetDlgCtrlID(child) == static_cast<int>(id)) return child;
    }
    return nullptr;
  }

  bool shows(const std::wstring& part) const {
    return std::ranges::any_of(controls(), [&](HWND child) {
      return window_text(child).find(part) != std::wstring::npos;
    });
  }

  void flip(Command id) {
    set_checked(control(id), !is_checked(control(id)));
    command(id);
  }

  void select(Command list, int index) {
    SendMessageW(control(list), LB_SETCURSEL, index, 0);
    command(list, LBN_SELCHANGE);
  }

  std::vector<Json> posted(const char* type) const {
    std::vector<Json> found;
    std::ranges::copy_if(posted_, back_inserter(found),
                         [&](const Json& each) { return each["type"] == type; });
    return found;
  }

  Features features;
  std::function<std::unique_ptr<OutboundViewer>()> offerViewer = [] { return nullptr; };

 private:
  struct Runtime : AccountRuntime {
    explicit Runtime(WindowFixture& fixture) : test(fixture) {}
    void post(Json command) override { test.posted_.push_back(std::move(command)); }
    std::unique_ptr<OutboundViewer> offeredViewer() override { return test.offerViewer(); }
    WindowFixture& test;
  };

  AccountRuntime::EventSink sink_;
  std::vector<Json> posted_;

 protected:
  std::unique_ptr<Window> window;
};

}  // namespace pelmar
