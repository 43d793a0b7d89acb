#include "host/host_system.h"

#include "base/handles.h"
#include "base/process.h"
#include "base/unicode.h"
#include "ipc/desktop_agent_client.h"

namespace pelmar {
namespace {

// Synthetic pointers came with Windows 10 1809, so they are looked up here.
struct SyntheticPointerApi {
  using Create = HANDLE WINAPI(POINTER_INPUT_TYPE, ULONG maxCount, POINTER_FEEDBACK_MODE feedback);
  using Inject = BOOL WINAPI(HANDLE, const POINTER_TYPE_INFO*, UINT32 count);
  using Destroy = void WINAPI(HANDLE);

  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  Create* create = find_function<Create>(user32, "CreateSyntheticPointerDevice");
  Inject* inject = find_function<Inject>(user32, "InjectSyntheticPointerInput");
  Destroy* destroy = find_function<Destroy>(user32, "DestroySyntheticPointerDevice");
};

class SyntheticPen final : public PenDevice {
 public:
  SyntheticPen(const SyntheticPointerApi& api, HANDLE device) : api_(api), device_(device) {}
  SyntheticPen(const SyntheticPen&) = delete;
  SyntheticPen& operator=(const SyntheticPen&) = delete;
  ~SyntheticPen() override { api_.destroy(device_); }

  bool inject(const POINTER_PEN_INFO& pen) override {
    POINTER_TYPE_INFO record{.type = PT_PEN};
    record.penInfo = pen;
    return api_.inject(device_, &record, 1);
  }

 private:
  const SyntheticPointerApi api_;
  const HANDLE device_;
};

class WindowsSystem final : public HostSystem {
 public:
  explicit WindowsSystem(std::shared_ptr<InputRelay> relay) : relay_(std::move(relay)) {}

  TimePoint now() const override { return monotonic_now(); }
  std::int64_t unixMilliseconds() const override { return unix_milliseconds(); }

  bool onOwnDesktop() const override { return is_expected_input_desktop(); }
  bool agentAvailable() const override { return relay_ && relay_->available(); }

  std::size_t sendInput(std::span<INPUT> records) override {
    if (relay_) return relay_->relayInput(records);
    return onOwnDesktop() ? sendLocalInput(records) : 0;
  }

  std::size_t sendLocalInput(std::span<INPUT> records) override {
    return SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  }

  unsigned scanCode(std::uint16_t virtualKey) const override {
    const HWND foreground = GetForegroundWindow();
    const DWORD thread = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    return MapVirtualKeyExW(virtualKey, MAPVK_VK_TO_VSC_EX, GetKeyboardLayout(thread));
  }

  unsigned plainScanCode(std::uint16_t virtualKey) const override {
    return MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC);
  }

  bool penAvailable() const override { return pens_.create && pens_.inject && pens_.destroy; }

  std::unique_ptr<PenDevice> createPen() override {
    if (!penAvailable()) return nullptr;
    const HANDLE device = pens_.create(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
    return device ? std::make_unique<SyntheticPen>(pens_, device) : nullptr;
  }

  std::optional<CursorState> cursor() const override {
    CURSORINFO info{.cbSize = sizeof info};
    if (!GetCursorInfo(&info)) return std::nullopt;
    return CursorState{.position = info.ptScreenPos,
                       .shape = info.hCursor,
                       .showing = (info.flags & CURSOR_SHOWING) != 0,
                       .suppressed = (info.flags & CURSOR_SUPPRESSED) != 0};
  }

  VirtualDesktopBounds virtualDesktop() const override { return virtual_desktop_bounds(); }

  std::uint64_t displayChanges() const override { return display_change_count; }

  std::optional<RECT> monitorRect(HMONITOR monitor, const std::wstring& deviceName) const override {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info) ||
        !equal_ignoring_case(info.szDevice, deviceName)) {
      return std::nullopt;
    }
    return info.rcMonitor;
  }

  std::optional<Monitor> findMonitor(const std::wstring& deviceName) const override {
    return find_monitor(deviceName);
  }

 private:
  const std::shared_ptr<InputRelay> relay_;
  const SyntheticPointerApi pens_;
};

}  // namespace

VirtualDesktopBounds virtual_desktop_bounds() {
  // Nothing is kept: a change of the monitors shows at the next call.
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

std::shared_ptr<InputRelay> make_agent_input_relay() {
  class AgentRelay final : public InputRelay {
   public:
    bool available() override { return DesktopAgentClient::instance().available(); }
    std::size_t relayInput(std::span<INPUT> records) override {
      return agent_send_input(static_cast<std::uint32_t>(records.size()), records.data(),
                              sizeof(INPUT));
    }
  };
  return std::make_shared<AgentRelay>();
}

std::unique_ptr<HostSystem> make_windows_system(std::shared_ptr<InputRelay> relay) {
  return std::make_unique<WindowsSystem>(std::move(relay));
}

}  // namespace pelmar
