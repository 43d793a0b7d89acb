/*
 * Runs a lease against an in-memory display and checks both the resulting scale and the calls that
 * the lease makes. Each test plans a change with `plan_display_dpi`, or tries to build a lease,
 * and the fake's five callbacks move its state or log arms, records and releases. The fake starts
 * at 150 percent and offers 100 to 300. No Windows scale is touched.
 */
#include "display/dpi_lease.h"

#include <gmock/gmock.h>

#include <vector>

namespace pelmar {
namespace {

constexpr const wchar_t* kDevice = LR"(\\.\DISPLAY1)";

// A display whose scale the test moves, and what the lease did to it.
struct FakeDisplay {
  // The callbacks capture `this`, so the fake must outlive the lease. The tests declare it first,
  // which destroys it last, after the lease's destructor has used them.
  DisplayDpiOperations operations() {
    return {.query = [this](const std::wstring&) { return state; },
            .apply =
                [this](const DisplayDpiState&, std::int32_t percent) {
                  // Uses the real table, so a percent that the range does not offer is refused:
                  // 225 is index 5, which from a minimum of -2 gives step 3.
                  const auto step = dpi_step_of(*state, percent);
                  if (!step || refuseApply) return false;
                  state->currentStep = *step;
                  return true;
                },
            .arm =
                [this](const std::wstring&, const DisplayDpiState&) {
                  ++arms;
                  return armWorks;
                },
            .record =
                [this](const DisplayDpiState&, std::int32_t before, std::int32_t set) {
                  records.emplace_back(before, set);
                  return true;
                },
            .release = [this](bool kept) { releases.push_back(kept); }};
  }

  // Step 0 lies two above the minimum, so it is the third table entry, 150; step 5 is the eighth,
  // 300.
  std::optional<DisplayDpiState> state = [] {
    DisplayDpiState s;
    copy_terminated(kDevice, s.deviceName, 32);
    copy_terminated(L"monitor", s.monitorDevicePath, 128);
    s.minimumStep = -2;
    s.maximumStep = 5;
    return s;
  }();
  bool armWorks = true;
  bool refuseApply = false;
  int arms = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> records;
  std::vector<bool> releases;
};

TEST(DisplayDpiLease, RecordsBeforeAndAfterAChangeAndRestoresTheBaseline) {
  FakeDisplay display;
  DisplayDpiLease lease(kDevice, display.operations());
  // 150 * 1.5625 is 234.375, which lies 9.375 from 225 and 15.625 from 250.
  const DisplayDpiPlan plan = plan_display_dpi(lease, "large", 150, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan.planned && plan.changes);
  EXPECT_EQ(plan.targetPercent, 225);
  ASSERT_TRUE(lease.apply(plan));
  EXPECT_TRUE(lease.confirm(plan, false));
  EXPECT_EQ(dpi_percent(*display.state), 225);
  // The first pair names the old and the new percent; the second has both equal, once the change
  // is confirmed.
  EXPECT_THAT(display.records, testing::ElementsAre(std::pair(150, 225), std::pair(225, 225)));
  EXPECT_EQ(lease.status("large")->basePercent, 150);

  // A second change keeps the first baseline.
  ASSERT_TRUE(lease.apply(plan_display_dpi(lease, "compact", std::nullopt, std::nullopt, {})));
  // "compact" has factor 1, so 150 shows that the word was counted from the first base and not
  // from the 225 on display.
  EXPECT_EQ(dpi_percent(*display.state), 150);
  EXPECT_EQ(lease.restore(), "restored");
  EXPECT_EQ(dpi_percent(*display.state), 150);
  // Two changes share one arming, and the one release comes at the restore.
  EXPECT_EQ(display.arms, 1);
  EXPECT_THAT(display.releases, testing::ElementsAre(true));
  EXPECT_FALSE(lease.baseline());
}

TEST(DisplayDpiLease, LeavesAScaleThatTheUserChose) {
  FakeDisplay display;
  DisplayDpiLease lease(kDevice, display.operations());
  ASSERT_TRUE(lease.apply(plan_display_dpi(lease, "large", 150, std::nullopt, std::nullopt)));
  // Step 4 is 250 percent, neither the baseline nor what the lease set.
  display.state->currentStep = 4;
  EXPECT_FALSE(plan_display_dpi(lease, "large", 150, std::nullopt, std::nullopt).planned);
  // The release has already come from planning, before `restore` is called.
  EXPECT_THAT(display.releases, testing::ElementsAre(true));
  EXPECT_EQ(lease.restore(), "restored");
  EXPECT_EQ(display.state->currentStep, 4);
}

TEST(DisplayDpiLease, ChangesNothingUnprotectedOrUnoffered) {
  FakeDisplay display;
  display.armWorks = false;
  DisplayDpiLease lease(kDevice, display.operations());
  EXPECT_FALSE(lease.apply(plan_display_dpi(lease, "large", 150, std::nullopt, std::nullopt)));
  EXPECT_EQ(display.state->currentStep, 0);
  // 350 is in the table, but would need step 6 where the display ends at 5.
  EXPECT_FALSE(plan_display_dpi(lease, "", std::nullopt, 350, std::nullopt).planned);
  EXPECT_EQ(plan_display_dpi(lease, "", std::nullopt, std::nullopt, 187.5).targetPercent, 175);
  EXPECT_EQ(lease.restore(), "restored");
}

TEST(DisplayDpiLease, NeedsAllOperationsOrNone) {
  FakeDisplay display;
  DisplayDpiOperations partial = display.operations();
  // The query stays set, so the one empty member must cause the throw.
  partial.record = nullptr;
  EXPECT_THROW(DisplayDpiLease(kDevice, partial), std::invalid_argument);
}

}  // namespace
}  // namespace pelmar
