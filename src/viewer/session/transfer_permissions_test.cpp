#include "viewer/session/transfer_permissions.h"

#include "base/session_id.h"
#include "base/testing.h"

namespace pelmar {
namespace {

Json windows_description() {
  Json capabilities;
  for (const char* name : kCapabilityNames) capabilities[name] = true;
  return {{"videoTrackID", "track"},
          {"screenLocked", false},
          {"geometry", {{"epoch", new_session_id()}}},
          {"capabilities", capabilities},
          {"windowsInteractionVersion", 1},
          {"windowsFileTransferVersion", 1}};
}

TEST(TransferPermissions, FollowTheHostsScreenVersionsAndGrants) {
  const struct {
    const char* change;
    Json value;
    bool live;
    bool mac;
    TransferPermissions expected;
  } cases[] = {
      {"", nullptr, true, false, {true, true, true}},
      {"", nullptr, false, false, {}},
      {"/screenLocked", true, true, false, {}},
      {"/capabilities/clipboard", false, true, false, {}},
      {"/capabilities/fileRead", false, true, false, {true, false, true}},
      {"/windowsInteractionVersion", 0, true, false, {false, true, true}},
      {"/windowsFileTransferVersion", 2, true, false, {true, false, false}},
      {"/windowsFileTransferVersion", 2, true, true, {true, true, true}},
  };
  for (const auto& [change, value, live, mac, expected] : cases) {
    SCOPED_TRACE(change);
    Json description = windows_description();
    if (*change) description[Json::json_pointer(change)] = value;
    HostView host(new_session_id());
    host.takeReady(description);
    const TransferPermissions got = transfer_permissions(host, live, mac, {});
    EXPECT_EQ(got.clipboard, expected.clipboard);
    EXPECT_EQ(got.fileRead, expected.fileRead);
    EXPECT_EQ(got.fileWrite, expected.fileWrite);
  }
}

TEST(TransferPermissions, AHostsLaterGrantsNarrowThem) {
  const std::string id = new_session_id();
  HostView host(id);
  EXPECT_FALSE(transfer_permissions(host, true, false, {}).clipboard) << "no description yet";
  host.takeReady(windows_description());
  Json granted = windows_description()["capabilities"];
  granted["fileWrite"] = false;
  host.takePermissions({{"sessionID", id}, {"sequence", 1}, {"capabilities", granted}});
  const TransferPermissions got = transfer_permissions(host, true, false, {});
  EXPECT_TRUE(got.clipboard && got.fileRead);
  EXPECT_FALSE(got.fileWrite);
}

Json with(Json status, const char* key, Json value) {
  if (value.is_null()) {
    status.erase(key);
  } else {
    status[key] = std::move(value);
  }
  return status;
}

void expect_permissions(const TransferPermissions& got, const TransferPermissions& expected) {
  EXPECT_EQ(got.clipboard, expected.clipboard);
  EXPECT_EQ(got.fileRead, expected.fileRead);
  EXPECT_EQ(got.fileWrite, expected.fileWrite);
}

TEST(TransferPermissions, ARebuiltScreenKeepsTheFileRightsThatTheHostStillGrants) {
  const TransferPermissions all{true, true, true}, files{false, true, true};
  const std::string id = new_session_id();
  const Json rebuilding = {{"sessionID", id},
                           {"filesOnly", true},
                           {"locked", false},
                           {"readAllowed", true},
                           {"windowsNotice", "화면 전송을 다시 준비하고 있어요."}};
  Json grants = windows_description()["capabilities"];
  grants["fileWrite"] = false;
  const struct {
    const char* what;
    Json status;
    Json grants;
    TransferPermissions before;
    TransferPermissions expected;
  } cases[] = {
      {"a rebuild", rebuilding, nullptr, all, files},
      {"nothing is granted meanwhile",
       rebuilding,
       nullptr,
       {true, false, true},
       {false, false, true}},
      {"an unreachable desktop", with(rebuilding, "locked", true), nullptr, all, {}},
      {"a status without the lock", with(rebuilding, "locked", nullptr), nullptr, all, {}},
      {"reading withdrawn",
       with(rebuilding, "readAllowed", false),
       nullptr,
       all,
       {false, false, true}},
      {"writing withdrawn", rebuilding, grants, all, {false, true, false}},
      {"the screen given up",
       with(with(rebuilding, "windowsNotice",
                 "화면 전송을 유지하지 못했어요. 파일 연결은 유지돼요."),
            "windowsScreenFailureCode", 8),
       nullptr,
       all,
       {}},
      {"the screen stopped on the host",
       with(rebuilding, "windowsNotice", nullptr),
       nullptr,
       all,
       {}},
      {"the screen back and not yet described", with(rebuilding, "filesOnly", false), nullptr, all,
       files},
  };
  for (const auto& [what, status, granted, before, expected] : cases) {
    SCOPED_TRACE(what);
    HostView host(id);
    host.takeReady(windows_description());
    ASSERT_TRUE(host.takeFileStatus(rebuilding, true));
    if (!granted.is_null()) {
      host.takePermissions({{"sessionID", id}, {"sequence", 1}, {"capabilities", granted}});
    }
    host.takeFileStatus(status, true);
    expect_permissions(transfer_permissions(host, true, false, before), expected);
    expect_permissions(transfer_permissions(host, false, false, before), {});
  }
}

TEST(TransferPermissions, FilesOnlyFromTheStartGrantsNothingAndANewScreenDecidesAgain) {
  const std::string id = new_session_id();
  const Json filesOnly = {
      {"sessionID", id}, {"filesOnly", true}, {"locked", false}, {"readAllowed", true}};
  const Json rebuilding = with(filesOnly, "windowsNotice", "화면 전송을 다시 준비하고 있어요.");
  HostView host(id);
  host.takeFileStatus(rebuilding, true);
  expect_permissions(transfer_permissions(host, true, false, {true, true, true}), {});

  host.takeReady(windows_description());
  host.takeFileStatus(with(filesOnly, "filesOnly", false), true);
  host.takeFileStatus(rebuilding, true);
  // A second rebuild before the first one's screen was described keeps them too.
  host.takeFileStatus(with(filesOnly, "filesOnly", false), true);
  host.takeFileStatus(rebuilding, true);
  expect_permissions(transfer_permissions(host, true, false, {false, true, true}),
                     {false, true, true});
  // The new screen's description decides again, the clipboard included.
  host.takeFileStatus(with(filesOnly, "filesOnly", false), true);
  host.takeReady(windows_description());
  expect_permissions(transfer_permissions(host, true, false, {}), {true, true, true});
  // A screen that the host forgets, as a Mac does when it locks, keeps nothing.
  host.takeFileStatus(rebuilding, true);
  host.forgetScreen();
  expect_permissions(transfer_permissions(host, true, false, {true, true, true}), {});
}

}  // namespace
}  // namespace pelmar
