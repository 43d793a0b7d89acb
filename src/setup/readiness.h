#pragma once

#include <array>
#include <cstdint>
#include <string>

// Whether this PC is in a state where a remote viewer will work. Read-only; it looks and reports.
namespace pelmar {

// For the three-way values 0 means that the value was not obtained, 1 yes and 2 no.
struct ReadinessProbe {
  bool operator==(const ReadinessProbe&) const = default;

  // 1 the input desktop is "Default", 2 another one or none that can be opened.
  std::int32_t inputDesktop = 0;
  std::int32_t audioOutput = 0;
  std::int32_t audioMuted = 0;
  std::int32_t network = 0;
  std::int32_t internet = 0;
  // 1 on in every active profile, 2 off in at least one.
  std::int32_t firewall = 0;
  std::int32_t monitorCount = 0;
  // 0 to 100, or -1 without a battery.
  std::int32_t batteryPercent = -1;
  // 1 mains, 2 battery.
  std::int32_t power = 0;
};

// Needs a thread in the multithreaded COM apartment.
ReadinessProbe probe_readiness();

// Screen, sound, network, firewall and power, in that order.
std::array<std::wstring, 5> readiness_texts(const ReadinessProbe& probe);

// The readiness check's worker: joins the multithreaded apartment for the probe; a probe that
// throws counts as nothing obtained.
std::array<std::wstring, 5> probe_input_desktop();

}  // namespace pelmar
