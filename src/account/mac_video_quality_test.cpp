#include "account/mac_video_quality.h"

#include "base/registry.h"
#include "base/testing.h"

namespace pelmar {
namespace {

TEST(MacVideoQuality, OnlyValuesOnOfferAreKept) {
  const std::string host(64, 'a');
  const Registry key(HKEY_CURRENT_USER,
                     L"Software\\PelmarWindows\\Viewer\\Mac\\" + std::wstring(64, L'a'));
  ASSERT_TRUE(video_settings_store::write(host, {1920, 120, 5'000'000}));
  EXPECT_FALSE(video_settings_store::write(host, {1280, 45, 5'000'000}));
  EXPECT_FALSE(video_settings_store::write("..\\" + host.substr(3), {}));
  ASSERT_EQ(key.writeDword(L"Bitrate", 0x8000'0000), ERROR_SUCCESS);

  EXPECT_EQ(video_settings_store::read(host), (MacVideoQuality{1920, 120, 15'000'000}));
  EXPECT_EQ(video_settings_store::read(std::string(64, 'A')), MacVideoQuality{});
  key.removeKey();
}

}  // namespace
}  // namespace pelmar
