#include "shell/ui/monitor_search.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmar {
namespace {

std::vector<HMONITOR> all_monitors() {
  std::vector<HMONITOR> monitors;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, RECT*, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(monitor);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

std::wstring device_name(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  EXPECT_TRUE(GetMonitorInfoW(monitor, &info));
  return info.szDevice;
}

MonitorSearch search_for(std::wstring name) {
  MonitorSearch search{.deviceName = std::move(name)};
  EXPECT_TRUE(EnumDisplayMonitors(nullptr, nullptr, find_monitor_by_device_name,
                                  reinterpret_cast<LPARAM>(&search)));
  return search;
}

TEST(MonitorSearch, CountsEveryMonitor) {
  std::uint32_t count = 0;
  ASSERT_TRUE(
      EnumDisplayMonitors(nullptr, nullptr, count_monitors, reinterpret_cast<LPARAM>(&count)));
  EXPECT_GE(count, 1u);
  EXPECT_EQ(count, all_monitors().size());
}

TEST(MonitorSearch, FindsAMonitorByItsExactDeviceName) {
  const HMONITOR primary = MonitorFromPoint({}, MONITOR_DEFAULTTOPRIMARY);
  const std::wstring name = device_name(primary);
  ASSERT_FALSE(name.empty());

  const MonitorSearch found = search_for(name);
  EXPECT_EQ(found.matches, 1u);
  EXPECT_EQ(found.monitor, primary);

  std::wstring lower = name;
  for (wchar_t& c : lower) c = towlower(c);
  for (const std::wstring& other :
       {name.substr(0, name.size() - 1), name + L"0", lower, std::wstring(L"\\\\.\\NOWHERE")}) {
    const MonitorSearch missed = search_for(other);
    EXPECT_EQ(missed.matches, 0u);
    EXPECT_EQ(missed.monitor, nullptr);
  }
}

TEST(MonitorSearch, KeepsTheLaterOfTwoMatchesAndPassesOverAnUnknownMonitor) {
  const std::vector<HMONITOR> monitors = all_monitors();
  ASSERT_FALSE(monitors.empty());
  MonitorSearch search{.deviceName = device_name(monitors.front())};
  const auto data = reinterpret_cast<LPARAM>(&search);

  EXPECT_TRUE(
      find_monitor_by_device_name(reinterpret_cast<HMONITOR>(0x7777), nullptr, nullptr, data));
  EXPECT_EQ(search.matches, 0u);
  EXPECT_TRUE(find_monitor_by_device_name(monitors.front(), nullptr, nullptr, data));
  EXPECT_TRUE(find_monitor_by_device_name(monitors.front(), nullptr, nullptr, data));
  EXPECT_EQ(search.matches, 2u);
  EXPECT_EQ(search.monitor, monitors.front());
}

}  // namespace
}  // namespace pelmar
