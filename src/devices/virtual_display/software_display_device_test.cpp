#include "devices/virtual_display/software_display_device.h"

#include <gmock/gmock.h>

#include <limits>
#include <optional>

namespace pelmar {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);
constexpr HRESULT kRetry = static_cast<HRESULT>(0x800704D5);

// A device that starts and goes away after the times given, on a clock that only waits move. A
// create while the device before it is being removed waits for the removal, as Windows queues it.
class FakeDevices final : public DeviceSystem {
 public:
  std::uint64_t tick() const override { return now; }
  std::wstring hardwareId() const override { return L"Root\\RigDisplay"; }

  CONFIGRET locate(DEVINST& node) const override {
    node = 1;
    return present && now < goneAt ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
  }

  CONFIGRET status(DEVINST, ULONG& status, ULONG& problemNumber) const override {
    status = DN_STARTED | (problem ? DN_HAS_PROBLEM : 0);
    problemNumber = problem;
    return CR_SUCCESS;
  }

  HRESULT create(const std::wstring&, DeviceCreation& creation,
                 SoftwareDeviceHandle& handle) override {
    ++creations;
    const bool enumerated = present && now < goneAt;
    if (enumerated && !removing) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    const std::uint64_t from = enumerated ? goneAt : now;
    present = true;
    removing = false;
    goneAt = kNever;
    pending = &creation;
    startsAt = startMs == kNever || from == kNever ? kNever : from + startMs;
    handle = reinterpret_cast<SoftwareDeviceHandle>(creations);
    return S_OK;
  }

  void close(SoftwareDeviceHandle) override {
    ++closes;
    // No callback comes after this.
    pending = nullptr;
    removing = true;
    goneAt = removalMs == kNever ? kNever : now + removalMs;
  }

  CONFIGRET eject(DEVINST) override { return present = false, CR_SUCCESS; }

  Woken wait(const DeviceWaits&, HANDLE done, std::uint32_t milliseconds) override {
    ++waits;
    const std::uint64_t until = now + milliseconds;
    if (interruptAt <= until) {
      now = std::max(now, interruptAt);
      return Woken::interrupted;
    }
    if (done && pending && startsAt <= until) {
      now = startsAt;
      pending->result = S_OK;
      pending = nullptr;
      return Woken::done;
    }
    now = until;
    return Woken::timedOut;
  }

  std::uint64_t now = 1000;
  std::uint64_t startMs = 200;
  std::uint64_t removalMs = 500;
  std::uint64_t interruptAt = kNever;
  ULONG problem = 0;
  bool present = false;
  bool removing = false;
  std::uint64_t goneAt = kNever;
  int creations = 0;
  int closes = 0;
  int waits = 0;

 private:
  DeviceCreation* pending = nullptr;
  std::uint64_t startsAt = kNever;
};

struct SoftwareDevice : testing::Test {
  HRESULT ensure() { return ensure_display_device(device, {}, system); }
  HRESULT restart() { return restart_display_device(device, {}, system); }

  FakeDevices system;
  SoftwareDisplayDevice device;
};

TEST_F(SoftwareDevice, ACreationIsWaitedForTwelveSecondsAndThenClosed) {
  const std::pair<std::uint64_t, HRESULT> cases[] = {
      {11'999, S_OK}, {12'000, S_OK}, {12'001, kTimeout}, {kNever, kTimeout}};
  for (const auto& [startMs, result] : cases) {
    system = {};
    device = {};
    system.startMs = startMs;
    EXPECT_EQ(ensure(), result) << startMs;
    EXPECT_EQ(device.handle != nullptr, result == S_OK) << startMs;
    EXPECT_EQ(system.closes, result == S_OK ? 0 : 1) << startMs;
    EXPECT_EQ(system.now, 1000 + std::min<std::uint64_t>(startMs, 12'000)) << startMs;
  }
}

TEST_F(SoftwareDevice, ARestartBringsTheDeviceBackHoweverLongTheRemovalTakes) {
  for (const std::uint64_t removalMs : {0ULL, 3'950ULL, 4'001ULL, 60'000ULL, 600'000ULL}) {
    system = {};
    device = {};
    ASSERT_EQ(ensure(), S_OK);
    system.removalMs = removalMs;
    const std::uint64_t closedAt = system.now;
    EXPECT_EQ(restart(), S_OK) << removalMs;
    EXPECT_NE(device.handle, nullptr) << removalMs;
    EXPECT_EQ(system.creations, 2) << removalMs;
    // Made once the old device had gone, and started then.
    const std::uint64_t took = system.now - closedAt;
    EXPECT_GE(took, removalMs + system.startMs) << removalMs;
    EXPECT_LT(took, removalMs + system.startMs + 50) << removalMs;
  }
}

TEST_F(SoftwareDevice, TheNewDeviceOfARestartIsWaitedForTwelveSecondsAfterTheRemoval) {
  ASSERT_EQ(ensure(), S_OK);
  system.removalMs = 6'000;
  system.startMs = kNever;
  const std::uint64_t closedAt = system.now;
  EXPECT_EQ(restart(), kTimeout);
  EXPECT_EQ(system.now - closedAt, 6'000 + 12'000);
  EXPECT_EQ(device.handle, nullptr);
  EXPECT_EQ(system.closes, 2);
}

TEST_F(SoftwareDevice, ARestartThatTheCallerLeavesIsCancelledAndTheNextOpenWaitsItsTwelveSeconds) {
  for (const std::uint64_t removalMs : {3'000ULL, kNever}) {
    system = {};
    device = {};
    ASSERT_EQ(ensure(), S_OK);
    system.removalMs = removalMs;
    system.interruptAt = system.now + 1'000;
    EXPECT_EQ(restart(), kCancelled) << removalMs;
    EXPECT_EQ(device.handle, nullptr) << removalMs;
    EXPECT_EQ(system.creations, 1) << removalMs;
    // Made while the old device is still being removed, the next one is queued behind it.
    system.interruptAt = kNever;
    const std::uint64_t openedAt = system.now;
    EXPECT_EQ(ensure(), removalMs == kNever ? kTimeout : S_OK) << removalMs;
    EXPECT_EQ(system.creations, 2) << removalMs;
    EXPECT_EQ(system.now - openedAt, removalMs == kNever ? 12'000 : 2'000 + system.startMs)
        << removalMs;
  }
}

TEST_F(SoftwareDevice, ADriverThatFailsAfterItsStartIsRestartedOnceAMinute) {
  ASSERT_EQ(ensure(), S_OK);
  system.problem = 43;
  EXPECT_EQ(ensure(), S_OK);
  EXPECT_EQ(system.creations, 2);
  system.now += 59'000;
  EXPECT_EQ(ensure(), kRetry);
  system.now += 1'000;
  EXPECT_EQ(ensure(), S_OK);
  EXPECT_EQ(system.creations, 3);
}

}  // namespace
}  // namespace pelmar
