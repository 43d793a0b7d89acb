#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/preparation.h"

namespace pelmar {

enum class Page {
  home = 0,
  account = 1,
  settings = 2,
  about = 4,
  approvedDevices = 5,
  registeredDevices = 6,
  readiness = 7,
  permissions = 9,
  optionalSetup = 10,
  firstRun = 11,
};

// The account runtime's last "state" event, with its texts ready to be shown.
struct AccountStatus {
  // Throws when a member has the wrong type, or "text" is needed and missing.
  static AccountStatus parse(const Json& event);

  bool showsScreen() const { return connected && screenSessions && !filesOnly; }
  bool hasShownCode() const;

  bool signedIn = false;
  bool sharing = false;
  bool codeSharing = false;
  bool loginPending = false;
  bool sessionFailed = false;
  bool accountRecovering = false;
  bool remoteReady = false;
  bool connected = false;
  bool codeConnected = false;
  bool screenSessions = false;
  bool filesOnly = false;
  bool curtainActive = false;
  bool curtainAvailable = false;
  std::optional<bool> startSharing;
  std::wstring code;
  // Empty unless a sign-in is pending.
  std::wstring authorizationUrl;
  std::wstring failureNotice;
  std::wstring connectedDeviceName;
  std::wstring notice;
};

// All that the pages are drawn from. WindowPages owns and changes it; the pages only read it.
struct PageState {
  // Whether a command that changes the account's state may be sent now.
  bool accountIdle() const { return !account.loginPending && !codeStateChecking; }

  Page page = Page::home;
  AccountStatus account;
  // A command was sent to the account runtime, and the "state" that answers it has not come yet.
  bool codeStateChecking = false;
  bool screenStopRequested = false;
  // What the host session streams now.
  Json hostStatus;
  bool audioRestorePending = false;

  // A connection to another computer is being requested.
  bool requestPending = false;
  // The current or last request came from the code input, not from the list.
  bool codeRequest = true;

  bool updateAvailable = false;
  bool firstRunPreparation = false;
  bool preparationRunning = false;
  ReadinessChecklist checklist;
};

}  // namespace pelmar
