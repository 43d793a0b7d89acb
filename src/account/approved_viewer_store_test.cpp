#include "account/approved_viewer_store.h"

#include <format>

#include "base/crypto.h"
#include "base/dpapi.h"
#include "base/registry.h"
#include "base/testing.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr const wchar_t* kKeyPath = L"Software\\PelmarTest\\ApprovedViewers";
const std::string kDevice(64, 'd');
const std::string kViewer(64, 'a');
constexpr ViewerPermissions kWatchOnly{.control = false, .fileWrite = false};

class ApprovedViewers : public testing::Test {
 protected:
  ~ApprovedViewers() override { key.removeKey(); }

  static ApprovedViewerStore load(const char* user = "user") {
    return ApprovedViewerStore::load(kDevice, user, kKeyPath);
  }

  static Json entry(const Json& changes = Json::object()) {
    Json viewer = {{"id", kViewer}, {"name", "Phone"}, {"approvedAt", 1}};
    viewer.update(changes);
    return viewer;
  }

  // In the first version's form.
  void plant(const Json::array_t& viewers, const std::string& entropy) {
    const std::string text = Json{{"version", 1}, {"scope", scope}, {"viewers", viewers}}.dump();
    const Bytes sealed = protect_data(bytes_of(text), L"", bytes_of(entropy)).value();
    ASSERT_EQ(key.writeBinary(utf8_to_wide(scope).c_str(), sealed), ERROR_SUCCESS);
  }

  const Registry key{HKEY_CURRENT_USER, kKeyPath};
  const std::string scope = sha256_hex(bytes_of(kDevice + "\nuser"));
};

TEST_F(ApprovedViewers, PermissionsOutliveEverythingButARevocation) {
  load().setPermissions(kViewer, "Phone", kWatchOnly);
  EXPECT_FALSE(load().isRemembered(kViewer));
  const std::string token = load().revisionToken();

  load().remember(kViewer, "Phone");
  EXPECT_EQ(load().rememberedViewers().size(), 1u);
  EXPECT_NE(load().revisionToken(), token);
  EXPECT_FALSE(load("other").hasEntry(kViewer));

  load().forgetAll();
  EXPECT_FALSE(load().isRemembered(kViewer));
  EXPECT_EQ(load().permissionsFor(kViewer), kWatchOnly);
  load().revoke(kViewer);
  EXPECT_EQ(load().permissionsFor(kViewer), ViewerPermissions{});
}

TEST_F(ApprovedViewers, AFullListOfTheFirstVersionCanChangeButNotGrow) {
  Json::array_t viewers = {entry()};
  for (int id = 1; id < 128; ++id) viewers.push_back(entry({{"id", std::format("{:064x}", id)}}));
  plant(viewers, scope);
  EXPECT_TRUE(load().isRemembered(kViewer));
  EXPECT_FAILS(load().remember(kDevice, "New"), "저장할 수 있는 기기 승인 수를 넘었어요.");
  EXPECT_FAILS(load().setPermissions(kDevice, "New", {}), "저장할 수 있는 기기 수를 넘었어요.");
  EXPECT_FAILS(load().remember(kViewer, "\xff"), "기기 이름이나 신원을 확인하지 못했어요.");
  load().remember(kViewer, "Renamed");
  load().forget(kViewer);
  EXPECT_EQ(load().rememberedViewers().size(), 127u);
}

TEST_F(ApprovedViewers, ADamagedListIsNeverTakenForAnEmptyOne) {
  const char* badEntry = "승인 기기 정보를 확인하지 못했어요.";
  Json numeric = viewer_permissions_json({});
  numeric["audio"] = 1;
  Json extended = viewer_permissions_json({});
  extended["camera"] = true;
  const std::pair<Json::array_t, const char*> cases[] = {
      {Json::array_t(2, entry()), badEntry},
      {Json::array_t(1, entry({{"id", std::string(64, 'A')}})), badEntry},
      {Json::array_t(1, entry({{"approvedAt", 1.5}})), badEntry},
      {Json::array_t(1, entry({{"remembered", 1}})), badEntry},
      {Json::array_t(1, entry({{"permissions", numeric}})), "기기 허용 범위를 확인하지 못했어요."},
      {Json::array_t(1, entry({{"permissions", extended}})), "기기 허용 범위 형식이 맞지 않아요."},
      {Json::array_t(129, entry()), "승인 목록 형식이 맞지 않아요."},
  };
  for (const auto& [viewers, text] : cases) {
    plant(viewers, scope);
    EXPECT_FAILS(load(), text) << viewers[0];
  }
  plant({}, "another account");
  EXPECT_FAILS(load(), "승인 목록 보호를 확인하지 못했어요.");
}

TEST(ViewerPermissions, EachNarrowsItsOwnSwitchAndNoneWidens) {
  const std::pair<const char*, bool HostPreferences::*> switches[] = {
      {"control", &HostPreferences::allowControl},
      {"audio", &HostPreferences::allowAudio},
      {"clipboard", &HostPreferences::allowClipboard},
      {"fileRead", &HostPreferences::allowFileRead},
      {"fileWrite", &HostPreferences::allowFileWrite},
  };
  HostPreferences open;
  for (const auto& [name, allowed] : switches) open.*allowed = true;

  for (const auto& [denied, deniedSwitch] : switches) {
    Json granted = viewer_permissions_json({});
    granted[denied] = false;
    const HostPreferences narrowed =
        narrow_host_preferences(open, parse_viewer_permissions(granted));
    for (const auto& [name, allowed] : switches) {
      EXPECT_EQ(narrowed.*allowed, allowed != deniedSwitch) << name << " without " << denied;
    }
    EXPECT_FALSE(narrow_host_preferences(narrowed, {}).*deniedSwitch) << denied;
  }
}

}  // namespace
}  // namespace pelmar
