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
  std::wstring waitForOutput() override { return L"\\\\.\\DISPLAY9"; }
  bool isBroken() const override { return false; }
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

}  // namespace
}  // namespace pelmar
