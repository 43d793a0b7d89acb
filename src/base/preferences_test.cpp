#include "base/preferences.h"

#include "base/deployment.h"
#include "base/login_item.h"
#include "base/registry.h"
#include "base/testing.h"

namespace pelmar {
namespace {

class Preferences : public testing::Test {
 protected:
  void SetUp() override { Registry(HKEY_CURRENT_USER, L"Software\\PelmarWindows").removeKey(); }

  const Registry key = preferences_key();
};

TEST_F(Preferences, AFreshProfileHasTheDefaults) {
  const HostPreferences expected{.unattended = true,
                                 .startSharing = true,
                                 .keepAwake = true,
                                 .loginItem = true,
                                 .allowControl = true,
                                 .allowFileRead = true,
                                 .allowFileWrite = true,
                                 .allowAudio = true};
  EXPECT_EQ(read_host_preferences(), expected);
  EXPECT_TRUE(read_headless_display() && read_lock_password_enrollment());
  EXPECT_TRUE(shared_folder_pending() && receive_folder_pending());
}

TEST_F(Preferences, RoundTrip) {
  const HostPreferences changed{.unattended = true,
                                .loginItem = true,
                                .allowClipboard = true,
                                .sharedFolder = L"C:\\공유",
                                .curtainOnConnect = true,
                                .allowAudio = true,
                                .additionalSharedFolders = {L"D:\\", L"E:\\a b"},
                                .receiveFolder = L"C:\\in"};
  save_host_preferences(changed);
  EXPECT_EQ(read_host_preferences(), changed);
  EXPECT_FALSE(shared_folder_pending() || receive_folder_pending());
}

TEST_F(Preferences, ADamagedValueNeverTurnsSharingOn) {
  ASSERT_EQ(key.writeString(L"StartSharing", L"1"), 0);
  ASSERT_EQ(key.writeString(L"KeepAwake", L"0"), 0);
  ASSERT_EQ(key.writeStrings(L"AdditionalSharedFolders", {20, L"D:\\"}), 0);
  const HostPreferences read = read_host_preferences();
  EXPECT_FALSE(read.startSharing);
  EXPECT_TRUE(read.keepAwake);
  EXPECT_EQ(read.additionalSharedFolders.size(), 15u);
}

TEST_F(Preferences, ARefusedSaveWritesNothing) {
  HostPreferences refused{.sharedFolder = L"C:\\new", .additionalSharedFolders = {16, L"D:\\"}};
  EXPECT_FAILS(save_host_preferences(refused), "Too many shared folders.");
  refused.additionalSharedFolders = {std::wstring(L"D:\0x", 4)};
  EXPECT_FAILS(save_host_preferences(refused), "Invalid shared folder.");
  EXPECT_TRUE(key.valueNames().missing());
}

TEST_F(Preferences, TheDefaultReceiveFolderStaysPendingThroughASave) {
  ASSERT_TRUE(save_preference_flag(L"DefaultReceivePending", true));
  save_host_preferences(read_host_preferences());
  EXPECT_TRUE(receive_folder_pending());
}

TEST_F(Preferences, MacDisplayFitIsStoredAsOneNumber) {
  const Registry mac(HKEY_CURRENT_USER, L"Software\\PelmarWindows\\Viewer\\Mac");
  const MacDisplayFit fit{MacDisplayFit::Mode::fillWithoutMargin, 150};
  EXPECT_TRUE(save_display_fit(fit));
  EXPECT_FALSE(save_display_fit({fit.mode, 110}));
  EXPECT_EQ(mac.readDword(L"DisplayFitV1").value, 23u);
  EXPECT_EQ(read_display_fit(), fit);
  ASSERT_EQ(mac.writeDword(L"DisplayFitV1", 36), 0);
  EXPECT_EQ(read_display_fit(), MacDisplayFit{});
}

TEST_F(Preferences, OnlyAKeyIdNamesAnInputProfile) {
  EXPECT_EQ(viewer_input_profile_key(std::string(64, 'a'), true),
            L"Software\\PelmarWindows\\Viewer\\Input\\Mac\\" + std::wstring(64, L'a'));
  EXPECT_EQ(viewer_input_profile_key(std::string(63, 'a') + '\\', true), L"");
}

TEST_F(Preferences, TheLoginItemIsCheckedAgainstThisProgram) {
  const Registry run(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  set_login_item(true);
  EXPECT_FALSE(check_login_item().failed());
  ASSERT_EQ(run.writeString(L"PelmarWindows", L"other.exe"), 0);
  EXPECT_EQ(check_login_item().reason, SetupReason::differentStartup);
  set_login_item(false);
  set_login_item(false);
  EXPECT_EQ(check_login_item().reason, SetupReason::missingStartup);
  EXPECT_FALSE(read_host_preferences().loginItem);
}

TEST(Deployment, OnlyTheMachineKeyOverrides) {
  const std::wstring path = L"SOFTWARE\\Pelmar\\Deployment";
  ASSERT_EQ(Registry(HKEY_CURRENT_USER, path).writeString(L"UpdatePublicKey", L"mine"), 0);
  ASSERT_EQ(Registry(HKEY_LOCAL_MACHINE, path).writeString(L"StunUrls", L"stun:a  stun:b"), 0);
  const DeploymentSettings settings = read_deployment_settings();
  EXPECT_NE(settings.updatePublicKey, "mine");
  EXPECT_THAT(settings.stunUrls, testing::ElementsAre("stun:a", "stun:b"));
}

}  // namespace
}  // namespace pelmar
