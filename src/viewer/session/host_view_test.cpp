/*
 * Feeds a HostView the messages of a host and checks what it then shows and allows. The helpers
 * build a complete description and permission message, and each test changes the one part it is
 * about. Most checks come in pairs, a message that must change the view and one that must leave it
 * alone.
 */
#include "viewer/session/host_view.h"

#include "base/session_id.h"
#include "base/testing.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

// All capabilities are granted, so a refusal comes from the lock or from later permissions. The
// default epoch is new on each call, so two calls describe different geometries.
Json description(bool screenLocked = false, const std::string& epoch = new_session_id()) {
  Json capabilities;
  for (const char* name : kCapabilityNames) capabilities[name] = true;
  return {{"videoTrackID", "track"},
          {"screenLocked", screenLocked},
          {"geometry", {{"epoch", epoch}}},
          {"capabilities", capabilities}};
}

class HostViewTest : public testing::Test {
 protected:
  // Grants everything but, on request, audio, which is the capability the tests watch.
  Json permissions(std::uint64_t sequence, bool audio) const {
    Json granted = description()["capabilities"];
    granted["audio"] = audio;
    return {{"sessionID", id}, {"sequence", sequence}, {"capabilities", granted}};
  }

  // Declared before `host`, which is constructed from it.
  const std::string id = new_session_id();
  HostView host{id};
};

TEST_F(HostViewTest, ALockedScreenAllowsNothing) {
  // With no description yet the answer is false, not a throw, because allows() asks for a screen
  // before it reads the capabilities.
  EXPECT_FALSE(host.allows("audio"));
  host.takeReady(description(true));
  EXPECT_FALSE(host.showsScreen());
  EXPECT_FALSE(host.allows("audio"));
  host.takeReady(description());
  EXPECT_TRUE(host.allows("audio"));
}

TEST_F(HostViewTest, OnlyNewerPermissionsCount) {
  host.takeReady(description());
  // Sequence 0 is not above the initial 0, so this denial is ignored and the description's grant
  // still holds.
  host.takePermissions(permissions(0, false));
  EXPECT_TRUE(host.allows("audio"));
  host.takePermissions(permissions(7, false));
  // 5 comes after 7 and is ignored, so audio stays denied.
  host.takePermissions(permissions(5, true));
  EXPECT_FALSE(host.allows("audio"));

  // The sequence 8 used from here on is new enough, so each failure comes from the one altered
  // part.
  Json other = permissions(8, true);
  other["sessionID"] = new_session_id();
  EXPECT_FAILS(host.takePermissions(other), "Invalid remote permission scope");
  Json wrong = permissions(8, true);
  wrong["capabilities"]["audio"] = 1;
  EXPECT_FAILS(host.takePermissions(wrong), "Invalid remote permission value");
  Json missing = permissions(8, true);
  missing["capabilities"].erase("fileWrite");
  EXPECT_THROW(host.takePermissions(missing), Json::out_of_range);
  // None of the refused messages replaced number 7, or audio would be allowed.
  EXPECT_FALSE(host.allows("audio"));
}

TEST_F(HostViewTest, APointerNeedsAScreenAndABoundedObject) {
  const Json pointer = {{"hostPointer", {{"_0", {{"x", 1}}}}}};
  host.takePointer(kPointerLabel, false, pointer);
  EXPECT_TRUE(host.pointer().is_null());
  host.takeReady(description());
  // The string alone has 24,000 characters, and the key and punctuation around it push the
  // serialized object over the bound.
  host.takePointer(kPointerLabel, false,
                   {{"hostPointer", {{"_0", {{"shape", std::string(24'000, 'a')}}}}}});
  EXPECT_TRUE(host.pointer().is_null());
  host.takePointer(kPointerLabel, false, pointer);
  EXPECT_EQ(host.pointer(), pointer["hostPointer"]["_0"]);
  // A new stream drops the pointer even though the description stays.
  host.takeStream({{"trackID", "track"}, {"id", new_session_id()}}, 2);
  EXPECT_TRUE(host.pointer().is_null());
}

TEST_F(HostViewTest, APointerComesOnItsChannelOrOnAMacsControlChannel) {
  const Json pointer = {{"hostPointer", {{"_0", {{"x", 1}}}}}};
  const struct {
    std::string_view label;
    bool mac;
    bool taken;
  } cases[] = {{kPointerLabel, false, true},   {kPointerLabel, true, true},
               {kControlLabel, true, true},    {kControlLabel, false, false},
               {kClipboardLabel, true, false}, {kClipboardLabel, false, false}};
  for (const auto& sent : cases) {
    // A new view for each case, so a pointer taken earlier cannot be mistaken for this one.
    HostView fresh{id};
    fresh.takeReady(description());
    fresh.takePointer(sent.label, sent.mac, pointer);
    EXPECT_EQ(!fresh.pointer().is_null(), sent.taken) << sent.label << " " << sent.mac;
  }
}

TEST_F(HostViewTest, FilesOnlyDropsTheScreenAndItsRequests) {
  const Json screen = description();
  host.takeReady(screen);
  host.takeStream({{"trackID", "track"}, {"id", new_session_id()}}, 2);
  EXPECT_EQ(host.matchedScreen()["videoTrackID"], "track");
  // Asserted because the later check that nothing is pending would prove nothing if no request had
  // begun.
  ASSERT_TRUE(host.requests().beginSettings({{"fps", 30}}, screen));

  // Another session's status is not this one's.
  EXPECT_FALSE(host.takeFileStatus({{"sessionID", new_session_id()}, {"filesOnly", true}}, true));
  EXPECT_TRUE(host.takeFileStatus({{"sessionID", id}, {"filesOnly", true}}, true));
  EXPECT_FALSE(host.requests().isPending());
  EXPECT_TRUE(host.matchedScreen().is_null());
  EXPECT_TRUE(host.description().is_null());
  // A repeat of the same status is no new drop, so it returns false.
  EXPECT_FALSE(host.takeFileStatus({{"sessionID", id}, {"filesOnly", true}}, true));
  // Without "locked" the host offers no screen to recover.
  EXPECT_FALSE(host.recovery().takeRequest(id, TimePoint()));
}

TEST_F(HostViewTest, ANewEpochDropsTheRequestsAndTheSameOneKeepsThem) {
  const Json screen = description();
  host.takeReady(screen);
  ASSERT_TRUE(host.requests().beginSettings({{"fps", 30}}, screen));
  // The same object has the same epoch, so the request survives. The later description() call has
  // a new epoch and clears it.
  host.takeReady(screen);
  EXPECT_TRUE(host.requests().isPending());
  host.takeReady(description());
  EXPECT_FALSE(host.requests().isPending());
}

}  // namespace
}  // namespace pelmar
