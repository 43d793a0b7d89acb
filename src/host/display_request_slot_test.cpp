#include "host/display_request_slot.h"

#include <gmock/gmock.h>

namespace pelmar {
namespace {

TEST(DisplayRequestSlot, HoldsOneRequestUntilTheDisplayHasSettled) {
  DisplayRequestSlot slot;
  const TimePoint changed = TimePoint(Microseconds(10'000'000));
  EXPECT_EQ(slot.delay(changed), std::nullopt);
  slot.noteChange(changed);
  EXPECT_EQ(slot.delay(changed + Microseconds(100'000)), Microseconds(400'000));
  EXPECT_EQ(slot.delay(changed + Microseconds(100'001)), Microseconds(400'000));
  EXPECT_EQ(slot.delay(changed + Microseconds(499'999)), Microseconds(1'000));
  EXPECT_EQ(slot.delay(changed + Microseconds(500'000)), std::nullopt);

  EXPECT_TRUE(slot.hold({{"requestID", "A"}}));
  // A second one takes the place of the first, on the same replay.
  EXPECT_FALSE(slot.hold({{"requestID", "B"}}));
  EXPECT_EQ(slot.supersede(), Json({{"requestID", "B"}}));
  EXPECT_TRUE(slot.supersede().is_null());
  EXPECT_TRUE(slot.replay().is_null());
  EXPECT_TRUE(slot.hold({{"requestID", "C"}}));
  EXPECT_EQ(slot.replay(), Json({{"requestID", "C"}}));
}

}  // namespace
}  // namespace pelmar
