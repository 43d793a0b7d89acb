#include "viewer/session/mac_lock_status.h"

#include "base/session_id.h"
#include "base/testing.h"
#include "i18n/localize.h"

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

TEST(MacLockState, FollowsTheMacsStatusesLockChangesAndScreens) {
  MacLockState lock(true, kSession);
  const std::string epoch = normalize_session_id(kEpoch);
  const auto change = lock.receiveMacLock("sessionStatus", locked_status());
  EXPECT_TRUE(change.locked && change.newlyLocked);
  EXPECT_EQ(lock.unlockToken(), epoch);
  EXPECT_TRUE(lock.unlockStillWanted(epoch));
  EXPECT_FALSE(lock.unlockStillWanted(normalize_session_id(new_session_id())));
  EXPECT_EQ(lock.statusLine(), std::wstring(localize(L"Mac이 잠겨 있어요.")) + L"\nTouch ID");
  // Still locked: the screen was forgotten once, and a status of another session changes nothing.
  EXPECT_FALSE(lock.receiveMacLock("sessionStatus", locked_status()).newlyLocked);
  Json other = locked_status();
  other["sessionID"] = new_session_id();
  other["unlockAllowed"] = false;
  EXPECT_FALSE(lock.receiveMacLock("sessionStatus", other).locked);
  EXPECT_EQ(lock.unlockToken(), epoch);

  // A change of lock forgets the status; the same lock again keeps it.
  lock.receiveMacLock("lockState", true);
  EXPECT_EQ(lock.lockEpoch(), epoch);
  lock.receiveMacLock("lockState", false);
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.lockEpoch(), "");
  EXPECT_EQ(lock.statusLine(), localize(L"Mac이 잠겨 있어요."));
  EXPECT_THROW(lock.receiveMacLock("lockState", "locked"), Json::type_error);

  // A screen description may lock it, without an unlock, and unlock it.
  lock.receiveReady({{"screenLocked", true}});
  EXPECT_TRUE(lock.locked());
  EXPECT_EQ(lock.unlockToken(), "");
  lock.receiveReady(Json::object());
  EXPECT_TRUE(lock.locked());
  lock.receiveMacLock("sessionStatus", locked_status());
  lock.receiveReady({{"screenLocked", false}});
  EXPECT_FALSE(lock.locked() || lock.unlockStillWanted(epoch));
  EXPECT_EQ(lock.lockEpoch(), "");

  // A Mac that was not asked to report its lock is never taken for locked.
  MacLockState unsupported(false, kSession);
  EXPECT_FALSE(unsupported.receiveMacLock("sessionStatus", locked_status()).locked);
  unsupported.receiveReady({{"screenLocked", true}});
  EXPECT_FALSE(unsupported.locked() || unsupported.unlockStillWanted(epoch));
}

TEST(MacLockState, ALockedMacHearsOnlyTheInputHeartbeat) {
  const Json heartbeat = {{"input", {{"_0", {{"kind", "heartbeat"}}}}}};
  const struct {
    const char* name;
    std::string label;
    Json message;
    bool passes;
  } cases[] = {
      {"the heartbeat", "control-reliable", heartbeat, true},
      {"the heartbeat elsewhere", "pointer-fast", heartbeat, false},
      {"a key", "control-reliable", {{"input", {{"_0", {{"kind", "keyDown"}}}}}}, false},
      {"input without a kind", "control-reliable", {{"input", {{"_0", Json::object()}}}}, false},
      {"input that is no object", "control-reliable", {{"input", {{"_0", 1}}}}, false},
      {"a quality change", "control-reliable", {{"qualitySettings", {{"_0", 1}}}}, false},
      {"clipboard text", "clipboard", {{"clipboardText", {{"_0", "a"}}}}, false},
  };
  MacLockState lock(true, kSession);
  for (const auto& test : cases) {
    EXPECT_TRUE(lock.passes(test.label, test.message)) << test.name;
  }
  lock.receiveMacLock("lockState", true);
  for (const auto& test : cases) {
    EXPECT_EQ(lock.passes(test.label, test.message), test.passes) << test.name;
  }
}

}  // namespace
}  // namespace pelmar
