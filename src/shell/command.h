#pragma once

namespace pelmar {

// The ids of controls and menu items, as WM_COMMAND carries them.
enum class Command {
  none = 0,

  // The navigation rail.
  home = 201,
  account = 202,
  settings = 203,
  about = 205,
  updateAvailable = 181,

  // Home.
  toggleCodeSharing = 102,
  copyCode = 103,
  toggleSharing = 105,
  goToSignIn = 108,
  connectComputer = 147,
  cancelRequest = 148,
  stopScreen = 150,
  codeInput = 160,
  connectCode = 161,
  copyLogOnHome = 7304,

  // Account and about.
  signInOrOut = 104,
  cancelSignIn = 107,
  reopenBrowser = 119,
  copySignInLink = 120,
  refreshStatus = 121,
  backToAccount = 134,
  copyLogOnAbout = 7303,

  // Approved devices.
  approvedDevices = 130,
  revokeViewer = 131,
  revokeAllViewers = 132,
  refreshApproved = 133,
  approvedList = 135,
  enableRemoteUnlock = 217,
  lockPasswordEnrollment = 241,
  showEnrollmentAgain = 242,

  // Registered devices and their permissions.
  registeredDevices = 136,
  refreshDevices = 137,
  unregisterDevice = 138,
  deviceList = 139,
  openPermissions = 151,
  permitControl = 153,
  permitAudio = 154,
  permitClipboard = 155,
  permitFileRead = 156,
  permitFileWrite = 157,
  savePermissions = 158,
  backToDevices = 159,

  // Settings.
  unattendedNote = 106,
  startSharing = 109,
  keepAwake = 110,
  loginItem = 111,
  allowControl = 112,
  allowClipboard = 113,
  addSharedLocation = 116,
  allowFileRead = 117,
  allowFileWrite = 118,
  openSharedLocation = 122,
  removeSharedLocation = 123,
  curtainOnConnect = 125,
  toggleCurtain = 126,
  gamepadComponent = 128,
  installDisplay = 162,
  removeDisplay = 163,
  headlessDisplay = 164,
  update = 180,
  sharedLocations = 183,
  changeReceiveFolder = 184,
  recheckPreparation = 188,
  copyPreparationErrorOnSettings = 190,
  fitNormal = 360,
  fitWithMargin = 361,
  fitWithoutMargin = 362,
  fitScale = 363,
  language = 3901,

  // Connection readiness.
  readiness = 140,
  recheckReadiness = 141,
  displaySettings = 142,
  soundSettings = 143,
  networkSettings = 144,
  securitySettings = 145,
  powerSettings = 146,
  installFeatures = 165,

  // The PC-preparation window.
  installSelected = 172,
  recheckInstallation = 173,
  componentLicences = 175,
  installDetails = 176,
  installLater = 7301,
  copyInstallError = 7302,
  installGamepadManually = 7305,

  // First run.
  prepareAgain = 185,
  viewMyComputers = 186,
  setUpLater = 187,
  copyPreparationError = 189,

  // The notification-area menu.
  trayOpen = 3001,
  trayQuit = 3002,
  traySharing = 3003,
  trayAllowControl = 3004,
  traySettings = 3006,
  trayAccount = 3007,
  trayCodeSharing = 3009,
};

}  // namespace pelmar
