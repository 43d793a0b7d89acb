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
    const TransferPermissions got = transfer_permissions(host, live, mac);
    EXPECT_EQ(got.clipboard, expected.clipboard);
    EXPECT_EQ(got.fileRead, expected.fileRead);
    EXPECT_EQ(got.fileWrite, expected.fileWrite);
  }
}

TEST(TransferPermissions, AHostsLaterGrantsNarrowThem) {
  const std::string id = new_session_id();
  HostView host(id);
  EXPECT_FALSE(transfer_permissions(host, true, false).clipboard) << "no description yet";
  host.takeReady(windows_description());
  Json granted = windows_description()["capabilities"];
  granted["fileWrite"] = false;
  host.takePermissions({{"sessionID", id}, {"sequence", 1}, {"capabilities", granted}});
  const TransferPermissions got = transfer_permissions(host, true, false);
  EXPECT_TRUE(got.clipboard && got.fileRead);
  EXPECT_FALSE(got.fileWrite);
}

}  // namespace
}  // namespace pelmar
