#include "viewer/session/mac_lock_status.h"

#include "base/session_id.h"
#include "base/testing.h"

namespace pelmar {
namespace {

const std::string kSession = new_session_id();
const std::string kEpoch = "0f8fad5b-d9cb-469f-a165-70867728950e";

Json locked_status() {
  return {{"sessionID", kSession}, {"epoch", kEpoch},       {"capture", "locked"},
          {"screenLocked", true},  {"unlockAllowed", true}, {"unlockNotice", "Touch ID"}};
}

TEST(MacLockStatus, ALockedMacSaysWhetherItMayBeUnlocked) {
  const MacLockStatus status = read_mac_session_status(locked_status(), kSession).value();
  EXPECT_EQ(status.epoch, normalize_session_id(kEpoch));
  EXPECT_TRUE(status.locked && status.unlockAllowed);
  EXPECT_EQ(status.notice, "Touch ID");

  Json busy = locked_status();
  busy["unlockInProgress"] = true;
  EXPECT_FALSE(read_mac_session_status(busy, kSession)->unlockAllowed);
  // An unlocked Mac keeps its notice and epoch but offers no unlock.
  Json preparing = locked_status();
  preparing["capture"] = "preparing";
  preparing["screenLocked"] = false;
  preparing.erase("unlockAllowed");
  const MacLockStatus open = read_mac_session_status(preparing, kSession).value();
  EXPECT_FALSE(open.locked || open.unlockAllowed);
  EXPECT_EQ(open.notice, "Touch ID");
}

TEST(MacLockStatus, OneOfAnotherSessionOrThatContradictsItselfIsDropped) {
  const std::vector<std::pair<const char*, Json>> dropped = {
      {"sessionID", new_session_id()},
      {"capture", "asleep"},
      {"capture", 1},
      {"screenLocked", false},
      {"unlockNotice", std::string(513, 'n')},
  };
  for (const auto& [key, value] : dropped) {
    Json status = locked_status();
    status[key] = value;
    EXPECT_FALSE(read_mac_session_status(status, kSession)) << key << " " << value;
  }
  // The session's own identifier in lower case is the same session.
  Json lower = locked_status();
  lower["sessionID"] = "";
  for (const char c : kSession) lower["sessionID"].get_ref<std::string&>() += char(std::tolower(c));
  EXPECT_TRUE(read_mac_session_status(lower, kSession));
}

TEST(MacLockStatus, OneThatCannotBeReadFailsTheConnection) {
  Json shortId = locked_status();
  shortId["sessionID"] = "123";
  EXPECT_FAILS(read_mac_session_status(shortId, kSession), "Invalid viewer session identifier");
  Json badEpoch = locked_status();
  badEpoch["epoch"] = "today";
  EXPECT_FAILS(read_mac_session_status(badEpoch, kSession), "Invalid viewer session identifier");
  Json noAnswer = locked_status();
  noAnswer.erase("unlockAllowed");
  EXPECT_THROW(read_mac_session_status(noAnswer, kSession), Json::out_of_range);
  Json numberNotice = locked_status();
  numberNotice["unlockNotice"] = 5;
  EXPECT_THROW(read_mac_session_status(numberNotice, kSession), Json::type_error);
  EXPECT_THROW(read_mac_session_status(Json("locked"), kSession), Json::type_error);
  EXPECT_THROW(read_mac_session_status(Json::object(), kSession), Json::out_of_range);
}

}  // namespace
}  // namespace pelmar
