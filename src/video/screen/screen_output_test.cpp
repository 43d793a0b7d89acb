#include "video/screen/screen_output.h"

#include "base/testing.h"

namespace pelmar {
namespace {

struct Lease : DisplayLease {
  explicit Lease(bool& ended) : ended(ended) {}
  ~Lease() override { ended = true; }
  SessionRaster raster() const override { return {}; }
  ModeRestore restore() override { return ModeRestore::restored; }
  bool& ended;
};

struct Connection : VirtualDisplayConnection {
  explicit Connection(std::wstring device = L"\\\\.\\DISPLAY9") : device(std::move(device)) {}
  std::wstring waitForOutput() override { return device; }
  bool isBroken() const override { return false; }
  std::wstring device;
};

// The lease of the virtual display, which counts the fits it is given.
struct FitLease : DisplayLease {
  FitLease(int& fits, int& reapplied) : fits(fits), reapplied(reapplied) {}
  SessionRaster raster() const override { return {}; }
  ModeRestore restore() override { return ModeRestore::restored; }
  FitOutcome fit(const DisplayFitRequest& /*request*/) override {
    ++fits;
    return {.applied = true};
  }
  bool reapplyFit(const DisplayFitState& /*fit*/) override {
    ++reapplied;
    return true;
  }
  int& fits;
  int& reapplied;
};

// A PC with a virtual display named `virtualDevice`, and a service that makes it again.
struct Displays : DisplayServices {
  bool headlessPreferred() const override { return true; }
  bool serviceRunning() const override { return true; }
  std::wstring virtualDeviceName() const override { return virtualDevice; }
  std::unique_ptr<VirtualDisplayConnection> connect() override {
    return std::make_unique<Connection>(virtualDevice);
  }
  std::unique_ptr<DisplayLease> lease(const std::wstring& /*device*/, bool isVirtual) override {
    if (!isVirtual) return nullptr;
    return std::make_unique<FitLease>(fits, reapplied);
  }
  std::wstring virtualDevice;
  int fits = 0;
  int reapplied = 0;
};

TEST(ScreenOutput, AHandOverTakesTheLeaseAndConnectionAlongAndKeepsTheSelection) {
  bool leaseEnded = false;
  ScreenOutput session{
      .virtualDisplayConnection = std::make_unique<Connection>(),
      .lease = std::make_unique<Lease>(leaseEnded),
      .leasedDisplay = {L"\\\\.\\DISPLAY9", true},
      .selectedDisplay = SelectedDisplay{.deviceName = L"\\\\.\\DISPLAY1", .recoveryTarget = true},
      .original = {.deviceName = L"\\\\.\\DISPLAY1", .monitorPath = L"monitor"},
      .requestedDevice = L"\\\\.\\DISPLAY3",
      .offSelectedDisplay = true,
      .adoptedOutput = true,
      .fitRequest = DisplayFitRequest{.width = 1280, .height = 720},
      .fitDisplay = true,
      .fitWord = "large",
      .rememberedFit = DisplayFitState{.dpiPercent = 200, .uiScale = "large"},
      .onVirtualDisplay = true};

  std::optional<ScreenOutput> start = session.handOver(L"\\\\.\\DISPLAY2");
  EXPECT_EQ(session.lease, nullptr);
  EXPECT_EQ(session.virtualDisplayConnection, nullptr);
  ASSERT_NE(start->lease, nullptr);
  EXPECT_NE(start->virtualDisplayConnection, nullptr);
  EXPECT_EQ(start->leasedDisplay, std::pair(std::wstring(L"\\\\.\\DISPLAY9"), true));
  ASSERT_TRUE(start->selectedDisplay);
  EXPECT_EQ(start->selectedDisplay->deviceName, L"\\\\.\\DISPLAY1");
  EXPECT_TRUE(start->selectedDisplay->recoveryTarget);
  EXPECT_EQ(start->original.monitorPath, L"monitor");
  EXPECT_EQ(start->requestedDevice, L"\\\\.\\DISPLAY2");
  EXPECT_TRUE(start->offSelectedDisplay);
  EXPECT_TRUE(start->acceptSoleOutput);
  EXPECT_FALSE(start->adoptedOutput);
  ASSERT_TRUE(start->fitRequest);
  EXPECT_EQ(start->fitRequest->width, 1280);
  // So that a virtual display opened for the start takes the fit, and the scale that goes with it.
  EXPECT_TRUE(start->fitDisplay);
  EXPECT_EQ(start->fitWord, "large");
  ASSERT_TRUE(start->rememberedFit);
  EXPECT_EQ(start->rememberedFit->dpiPercent, 200);
  // The virtual display still stands in for a missing monitor.
  EXPECT_TRUE(start->capturesHeadless());

  // A start that is given up puts the display back.
  EXPECT_FALSE(leaseEnded);
  start.reset();
  EXPECT_TRUE(leaseEnded);
}

// The viewer fitted one display and then moved the screen to another, which was lost; the virtual
// display is made for it and must not be fitted as the first display was. The PC has one output:
// it is the display moved to, and in the second case the virtual display too.
TEST(ScreenOutput, AMoveToAnotherDisplayForgetsTheFitOfTheDisplayBefore) {
  const std::wstring shown = enumerate_desktop_outputs().at(0).DeviceName;
  for (const bool toVirtualDisplay : {false, true}) {
    SCOPED_TRACE(toVirtualDisplay);
    Displays displays;
    displays.virtualDevice = toVirtualDisplay ? shown : L"\\\\.\\DISPLAY9";
    bool leaseEnded = false;
    // As the fit on the first display left it.
    ScreenOutput output{
        .virtualDisplayConnection = std::make_unique<Connection>(),
        .lease = std::make_unique<Lease>(leaseEnded),
        .leasedDisplay = {L"\\\\.\\DISPLAY2", false},
        .original = {.deviceName = L"\\\\.\\DISPLAY2", .monitorPath = L"first monitor"},
        .offSelectedDisplay = true,
        .fitRequest = DisplayFitRequest{.width = 1280, .height = 720, .enabled = true},
        .fitDisplay = true,
        .fitWord = "large",
        .rememberedFit = DisplayFitState{.dpiPercent = 150, .uiScale = "large"}};

    // The move.
    output.gpu = make_gpu_device(shown);
    output.renewLease(displays, toVirtualDisplay);
    EXPECT_TRUE(leaseEnded);
    output.settleOnNewDisplay(toVirtualDisplay);
    EXPECT_FALSE(output.fitRequest);
    EXPECT_EQ(output.fitWord, "");
    EXPECT_FALSE(output.rememberedFit);
    EXPECT_FALSE(output.offSelectedDisplay);
    EXPECT_EQ(output.original.deviceName, shown);
    // The virtual display stays only while it is the display captured.
    EXPECT_EQ(output.virtualDisplayConnection != nullptr, toVirtualDisplay);
    EXPECT_EQ(output.original.monitorPath,
              toVirtualDisplay ? L"" : monitor_device_path(output.gpu->identity()));

    // The loss, and the start that the virtual display is made for.
    output.selectCaptured(/*recoveryTarget=*/true);
    output.closeVirtualDisplay();
    ScreenOutput start = output.handOver({});
    EXPECT_FALSE(start.fitRequest);
    EXPECT_FALSE(start.rememberedFit);
    if (!toVirtualDisplay) continue;
    start.fitDisplay = true;
    const std::atomic<bool> cancelled = false;
    start.open(displays, cancelled);
    EXPECT_TRUE(start.offSelectedDisplay);
    EXPECT_EQ(displays.fits, 0);
    EXPECT_EQ(displays.reapplied, 0);
  }
}

}  // namespace
}  // namespace pelmar
