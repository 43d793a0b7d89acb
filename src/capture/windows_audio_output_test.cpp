#include "capture/windows_audio_output.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

constexpr GUID kOwn = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// What the system's volume control passes, which is not GUID_NULL.
constexpr GUID kVolumeControl = {
    0x3c1e9a57, 0x64d2, 0x4b8f, {0x9e, 0x05, 0x7a, 0x21, 0xd4, 0x6c, 0x18, 0xb3}};

AUDIO_VOLUME_NOTIFICATION_DATA notice(const GUID& context, bool muted, float level) {
  return {context, muted, level, 1, {level}};
}

// Only a notice with the observer's own context is the program's; any other is somebody else's,
// whether it names a context or not.
TEST(AudioVolumeObserver, TakesEveryContextButItsOwnForSomebodyElses) {
  for (const GUID& other : {kVolumeControl, GUID_NULL}) {
    auto* observer = new AudioVolumeObserver(false, 0.3f, kOwn);
    auto own = notice(kOwn, true, 1.0f);
    ASSERT_EQ(observer->OnNotify(&own), S_OK);
    EXPECT_FALSE(observer->muteChanged());
    EXPECT_FALSE(observer->levelChanged());

    // Compared with what the program itself set last: the level moved, the mute did not.
    auto level = notice(other, true, 0.6f);
    observer->OnNotify(&level);
    EXPECT_FALSE(observer->muteChanged());
    EXPECT_TRUE(observer->levelChanged());
    auto unmute = notice(other, false, 0.6f);
    observer->OnNotify(&unmute);
    EXPECT_TRUE(observer->muteChanged());

    // The flags stay set, whatever comes after.
    observer->OnNotify(&own);
    EXPECT_TRUE(observer->muteChanged() && observer->levelChanged());
    EXPECT_EQ(observer->OnNotify(nullptr), E_POINTER);
    observer->Release();
  }
}

}  // namespace
}  // namespace pelmar
