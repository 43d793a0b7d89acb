#include <windows.h>

#include <sddl.h>

#include "i18n/localize.h"
#include "shell/window_fixture.h"

namespace pelmar {
namespace {

class MainWindow : public WindowFixture {
 protected:
  // The rights that the service holds for the device before any edit.
  static Json storedPermissions() {
    return {{"control", true},
            {"audio", false},
            {"clipboard", false},
            {"fileRead", true},
            {"fileWrite", false}};
  }

  // Signs in and opens the permissions of the account's one device.
  void openDevicePermissions() {
    open();
    deliverState({"signedIn"});
    deliverDevices({device("a")});
    command(Command::registeredDevices);
    select(Command::deviceList, 0);
    command(Command::openPermissions);
  }

  // Answers the window's `index`th request for the device's rights with the stored ones.
  void answerPermissions(std::size_t index) {
    Json answer = posted("devicePermissions").at(index);
    answer["revision"] = "r1";
    answer["permissions"] = storedPermissions();
    deliver(answer);
  }
};

TEST_F(MainWindow, SendsOneAccountCommandAtATime) {
  open();
  deliverState({"signedIn"});
  command(Command::toggleSharing);
  for (const Command id : {Command::traySharing, Command::trayCodeSharing, Command::signInOrOut}) {
    command(id);
  }
  EXPECT_EQ(posted("share").size() + posted("codeShare").size() + posted("logout").size(), 1u);
  EXPECT_FALSE(IsWindowEnabled(control(Command::toggleSharing)));

  deliverState({"signedIn", "sharing"});
  command(Command::traySharing);
  EXPECT_EQ(posted("share").back(),
            Json({{"type", "share"}, {"enabled", false}, {"unattended", true}}));
}

TEST_F(MainWindow, SurvivesAMalformedEvent) {
  open();
  deliver(42);
  deliver({{"type", "registeredDevices"}});
  deliverState({"signedIn"});
  EXPECT_TRUE(control(Command::deviceList));
}

TEST_F(MainWindow, AnApprovalOutlivesAMalformedEventOfItsBatch) {
  open();
  deliverState({"signedIn"});
  const Json approval = {{"type", "approval"},
                         {"id", "room"},
                         {"ticket", 7},
                         {"name", "Phone"},
                         {"expiresAt", unix_seconds() + 600}};
  deliverBatch({approval,
                {{"type", "approvalInvalidated"}, {"id", "room"}},
                42,
                {{"type", "registeredDevices"}},
                {{"type", "viewerNotice"}, {"text", "after"}}});
  // Nobody is asked while sharing is off, but the request is answered.
  EXPECT_EQ(posted("approve"), std::vector<Json>({{{"type", "approve"},
                                                   {"id", "room"},
                                                   {"ticket", 7},
                                                   {"allow", false},
                                                   {"remember", false}}}));
  EXPECT_TRUE(shows(L"after"));
}

TEST_F(MainWindow, KeepsTheSelectionOnItsDevice) {
  open();
  deliverState({"signedIn"});
  Json self = device("self");
  self["self"] = true;
  deliverDevices({self, device("phone", "iOS"), device("a"), device("b", "macOS")});
  EXPECT_EQ(SendMessageW(control(Command::deviceList), LB_GETCOUNT, 0, 0), 2);

  select(Command::deviceList, 1);
  deliverDevices({device("b", "macOS"), device("c"), device("a")}, "g2");
  command(Command::connectComputer);
  EXPECT_EQ(posted("connectComputer"),
            std::vector<Json>({{{"type", "connectComputer"}, {"id", "b"}, {"generation", "g2"}}}));

  deliver({{"type", "viewerNotice"}, {"text", ""}});
  deliverDevices({device("c"), device("a")});
  command(Command::connectComputer);
  EXPECT_EQ(posted("connectComputer").size(), 1u);
}

TEST_F(MainWindow, ConnectsOnAClickButNotOnADrag) {
  open();
  deliverState({"signedIn"});
  deliverDevices({device("a"), device("b")});
  const auto gesture = [&](int fromY, int overY, int toY) {
    const HWND list = control(Command::deviceList);
    SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, fromY));
    SendMessageW(list, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(50, overY));
    SendMessageW(list, WM_LBUTTONUP, 0, MAKELPARAM(50, toY));
    pump();
    return posted("connectComputer").size();
  };
  EXPECT_EQ(gesture(10, 40, 10), 0u);
  EXPECT_EQ(gesture(63, 63, 65), 0u);
  EXPECT_EQ(gesture(80, 81, 81), 1u);
}

TEST_F(MainWindow, MatchesPermissionAnswersToTheirRequest) {
  openDevicePermissions();
  command(Command::backToDevices);
  command(Command::openPermissions);
  const auto answerOpening = [&](std::size_t index) {
    answerPermissions(index);
    return IsWindowEnabled(control(Command::savePermissions));
  };
  EXPECT_FALSE(answerOpening(0));
  ASSERT_TRUE(answerOpening(1));

  flip(Command::permitAudio);
  command(Command::savePermissions);
  command(Command::savePermissions);
  ASSERT_EQ(posted("saveDevicePermissions").size(), 1u);
  Json edited = storedPermissions();
  edited["audio"] = true;
  EXPECT_EQ(posted("saveDevicePermissions")[0]["permissions"], edited);

  deliverDevices({device("a")}, "g2");
  EXPECT_FALSE(answerOpening(1));
}

TEST_F(MainWindow, TheUpdateButtonKeepsAnOpenPermissionEdit) {
  openDevicePermissions();
  command(Command::updateAvailable);
  answerPermissions(0);
  command(Command::savePermissions);
  EXPECT_EQ(posted("saveDevicePermissions").size(), 1u);
}

TEST_F(MainWindow, RevokesTheApprovalThatWasShownWhenItAsked) {
  open();
  deliverState({"signedIn"});
  command(Command::approvedDevices);
  EXPECT_EQ(posted("approvedViewers").size(), 1u);
  const auto list = [](const char* revision, const std::vector<Json>& rows) {
    return Json{{"type", "approvedViewers"}, {"revision", revision}, {"rows", rows}};
  };
  deliver(list("r1", {device("a"), device("b")}));
  EXPECT_FALSE(IsWindowEnabled(control(Command::revokeViewer)));
  select(Command::approvedList, 1);
  deliver(list("r2", {device("b"), device("a")}));

  static int answer = IDNO;
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) {
    if (const HWND box = FindWindowW(L"#32770", nullptr)) SendMessageW(box, WM_COMMAND, answer, 0);
  });
  for (const int each : {IDNO, IDYES}) {
    answer = each;
    command(Command::revokeViewer);
  }
  KillTimer(nullptr, timer);
  EXPECT_EQ(posted("revokeViewer"),
            std::vector<Json>({{{"type", "revokeViewer"}, {"id", "b"}, {"revision", "r2"}}}));
}

// Wine has no GetGuiResources, but it accepts a GDI handle's bare index.
int gdi_object_count() {
  int count = 0;
  for (std::uintptr_t index = 1; index < 0x10000; ++index) {
    count += GetObjectType(reinterpret_cast<HGDIOBJ>(index)) != 0;
  }
  return count;
}

TEST_F(MainWindow, LeaksNothingWhenPagesAreSwitched) {
  open();
  deliverState({"signedIn"});
  deliverDevices({device("a")});
  const auto tour = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      SendMessageW(window->handle(), WM_SETTINGCHANGE, 0, 0);
      for (const Command page :
           {Command::account, Command::settings, Command::about, Command::approvedDevices,
            Command::registeredDevices, Command::readiness, Command::home}) {
        command(page);
        pump();
      }
    }
    return std::pair(gdi_object_count(), controls(false).size());
  };
  const auto before = tour(3);
  EXPECT_EQ(tour(40), before);
  const GdiObject<HBRUSH> counted(CreateSolidBrush(RGB(1, 2, 3)));
  EXPECT_EQ(gdi_object_count(), before.first + 1);
}

FilePreparationResult ready_with(const PreferencesSnapshot& preferences, const wchar_t* folder) {
  return {preferences, PreparationState::ready, folder};
}

TEST_F(MainWindow, FirstRunStoresBothDefaultsAndEndsWhenRemoteAccessIsReady) {
  save_setup_progress(true);
  // The receive check finishes second, so its first result is outdated by the shared default.
  features.prepare_shared_folders = [](const auto& with) { return ready_with(with, L"C:\\"); };
  features.prepare_receive_folder = [](const auto& with) {
    while (shared_folder_pending()) Sleep(5);
    return ready_with(with, L"C:\\Downloads");
  };
  open();
  command(Command::settings);
  command(Command::signInOrOut);
  EXPECT_TRUE(control(Command::setUpLater));
  EXPECT_TRUE(posted("login").empty());

  ASSERT_TRUE(tickUntil([&] { return control(Command::signInOrOut); }));
  const HostPreferences stored = read_host_preferences();
  EXPECT_EQ(stored.sharedFolder, L"C:\\");
  EXPECT_EQ(stored.receiveFolder, L"C:\\Downloads");
  EXPECT_FALSE(stored.defaultReceivePending);

  deliverState({"signedIn"});
  EXPECT_FALSE(control(Command::home));
  deliverState({"signedIn", "remoteReady"});
  EXPECT_TRUE(control(Command::codeInput));
  EXPECT_FALSE(read_welcome_pending());
}

TEST_F(MainWindow, AFailedFolderCheckIsShownAndCanBeSkipped) {
  save_setup_progress(true);
  features.prepare_shared_folders = [](const auto& with) { return ready_with(with, L""); };
  features.prepare_receive_folder = [](const auto&) -> FilePreparationResult {
    throw std::exception();
  };
  open();
  ASSERT_TRUE(tickUntil([&] { return !shows(std::wstring(L" · ") + localize(L"확인 중")); }));
  EXPECT_TRUE(shows(localize(L"오류 정보를 복사해 문의해 주세요")));
  EXPECT_TRUE(shared_folder_pending());
  command(Command::setUpLater);
  EXPECT_TRUE(control(Command::signInOrOut));
}

TEST_F(MainWindow, RemovingTheLastSharedLocationTurnsFilesOff) {
  HostPreferences preferences = read_host_preferences();
  preferences.sharedFolder = L"C:\\One";
  preferences.additionalSharedFolders = {L"c:\\one", L"C:\\Two"};
  save_host_preferences(preferences);
  open();
  command(Command::settings);
  command(Command::removeSharedLocation);
  EXPECT_EQ(read_host_preferences().sharedLocations(), std::vector<std::wstring>{L"C:\\Two"});
  command(Command::removeSharedLocation);
  EXPECT_FALSE(read_host_preferences().allowFileRead || read_host_preferences().allowFileWrite);
  EXPECT_FALSE(IsWindowEnabled(control(Command::allowFileRead)));
  EXPECT_EQ(posted("preferences").size(), 2u);
}

TEST_F(MainWindow, ASaveThatFailsShowsWhatIsStoredAndIsNotCalledSaved) {
  open();
  command(Command::settings);
  // Nobody may write the preferences any more.
  RegistryKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\PelmarWindows\\Preferences", 0,
                          KEY_ALL_ACCESS, key.put()),
            ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR denied = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(D;;0x0002;;;WD)(A;;KA;;;WD)", SDDL_REVISION_1, &denied, nullptr));
  const LSTATUS status = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, denied);
  LocalFree(denied);
  ASSERT_EQ(status, ERROR_SUCCESS);

  flip(Command::allowControl);
  EXPECT_TRUE(read_host_preferences().allowControl && is_checked(control(Command::allowControl)));
  // The runtime reads the registry again, without a notice that the settings were saved.
  EXPECT_EQ(posted("preferences"),
            std::vector<Json>({{{"type", "preferences"}, {"saved", false}}}));
}

TEST_F(MainWindow, SavesTheMacDisplayFit) {
  open();
  command(Command::settings);
  SendMessageW(control(Command::fitWithMargin), BM_CLICK, 0, 0);
  EXPECT_EQ(read_display_fit().mode, MacDisplayFit::Mode::fillWithMargin);
  for (const UINT message : {WM_KEYDOWN, WM_KEYUP}) {
    SendMessageW(control(Command::fitScale), message, VK_END, 0);
  }
  EXPECT_EQ(read_display_fit(), MacDisplayFit(MacDisplayFit::Mode::fillWithMargin, 200));
  EXPECT_TRUE(shows(L"200%"));
}

struct StagedUpdate : UpdateService {
  explicit StagedUpdate(const bool& starts) : helperStarts(starts) {}
  State state() const override { return {.available = true, .staged = true, .stagedId = "id"}; }
  void check(bool) override {}
  void download() override {}
  bool launch_update_helper(const std::string& id, bool) override {
    return helperStarts && id == "id";
  }
  const bool& helperStarts;
};

TEST_F(MainWindow, LeavesForAnUpdateOnlyWhenItsInstallerRuns) {
  bool helperStarts = false;
  features.makeUpdater = [&](HWND, UINT) { return std::make_unique<StagedUpdate>(helperStarts); };
  open();
  const Json accepted = {{"type", "updatePreparation"}, {"accepted", true}};
  deliverState({"connected"});
  command(Command::update);
  EXPECT_TRUE(posted("prepareUpdate").empty());
  deliver(accepted);
  EXPECT_EQ(posted("cancelUpdate").size(), 1u) << "nobody asked for this preparation";

  deliverState({});
  command(Command::settings);
  command(Command::update);
  command(Command::home);
  ASSERT_TRUE(control(Command::language)) << "commands wait while the update is prepared";
  flip(Command::allowControl);
  EXPECT_TRUE(read_host_preferences().allowControl && is_checked(control(Command::allowControl)));
  deliver(accepted);
  EXPECT_EQ(posted("cancelUpdate").size(), 2u);
  ASSERT_TRUE(IsWindow(window->handle()));

  helperStarts = true;
  command(Command::update);
  deliver(accepted);
  EXPECT_FALSE(IsWindow(window->handle()));
}

// Keys go nowhere while a disabled control has the focus, or none has.
TEST_F(MainWindow, KeepsTheKeyboardWhenTheFocusedButtonIsDisabled) {
  const bool helperStarts = false;
  features.makeUpdater = [&](HWND, UINT) { return std::make_unique<StagedUpdate>(helperStarts); };
  open();
  deliverState({"signedIn"});
  const auto expectFocusToMoveOn = [&](Command button, const std::function<void()>& disable) {
    SetFocus(control(button));
    ASSERT_EQ(GetFocus(), control(button));
    disable();
    EXPECT_FALSE(IsWindowEnabled(control(button)));
    EXPECT_TRUE(IsChild(window->handle(), GetFocus()) && IsWindowEnabled(GetFocus()))
        << static_cast<int>(button);
  };
  const auto deliverApproved = [&](const std::vector<Json>& rows) {
    deliver({{"type", "approvedViewers"}, {"rows", rows}});
  };

  command(Command::approvedDevices);
  deliverApproved({device("a")});
  select(Command::approvedList, 0);
  expectFocusToMoveOn(Command::revokeViewer, [&] { deliverApproved({}); });

  command(Command::registeredDevices);
  deliverDevices({device("a")});
  select(Command::deviceList, 0);
  expectFocusToMoveOn(Command::unregisterDevice, [&] { deliverDevices({}); });

  command(Command::settings);
  SendMessageW(window->handle(), UpdateFlow::kStateChangedMessage, 0, 0);
  expectFocusToMoveOn(Command::update, [&] { command(Command::update); });
}

TEST_F(MainWindow, AServiceHostStaysWhileItIsInUse) {
  const Handle quit(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  const Handle show(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  open({.serviceHost = ServiceHostEvents{quit.get(), show.get()}});
  for (const char* use : {"connected", "loginPending"}) {
    deliverState({use});
    ShowWindow(window->handle(), SW_HIDE);
    tick();
    ASSERT_TRUE(IsWindow(window->handle())) << use;
  }
  deliverState({});
  EXPECT_TRUE(tickUntil([&] { return !IsWindow(window->handle()); }));
  EXPECT_EQ(window->exitCode(), HostExitCode::relaunchHidden);
}

struct Session {
  OutboundViewer::Status status{OutboundViewer::Phase::connected};
  bool windowFails = false;
  int windowsOpened = 0;
  int closes = 0;
};

struct ScriptedViewer : OutboundViewer {
  explicit ScriptedViewer(Session& script) : session(script) {}
  std::string sessionId() const override { return "session"; }
  Status status() const override { return session.status; }
  void openWindow(std::function<void()>) override {
    require(!session.windowFails, "No window");
    ++session.windowsOpened;
  }
  void tick() override {}
  void endSession() override { session.status = {Phase::ended}; }
  void fail(const std::string& reason) override { session.status = {Phase::failed, reason}; }
  void close() override { ++session.closes; }
  bool preTranslateMessage(MSG&) override { return false; }
  bool ownsWindow(HWND) const override { return false; }
  HWND settingsPanel() const override { return nullptr; }
  Session& session;
};

TEST_F(MainWindow, OpensASessionOnceAndTellsHowItEnded) {
  Session session;
  offerViewer = [&] { return std::make_unique<ScriptedViewer>(session); };
  open();
  deliver({{"type", "viewerReady"}});
  tick();
  EXPECT_TRUE(shows(localize(L"연결됐어요.")));
  session.status = {OutboundViewer::Phase::failed, "No compatible viewer video decoder"};
  tick();
  tick();
  EXPECT_TRUE(shows(viewer_decoder_unavailable_text()));
  EXPECT_EQ(std::pair(session.windowsOpened, session.closes), std::pair(1, 1));

  session = {.windowFails = true};
  tick();
  EXPECT_EQ(session.status.failureReason, "No window");
  EXPECT_EQ(session.closes, 1);
}

}  // namespace
}  // namespace pelmar
