#include "host/permission_keeper.h"

namespace pelmar {

PermissionKeeper::PermissionKeeper(const SessionView& session, SessionPermissions& allowed,
                                   std::function<HostPreferences()> preferenceProvider,
                                   PeerServices& services, PeerLink& link, ChannelSet& channels,
                                   SessionInput& input)
    : session_(session),
      allowed_(allowed),
      preferenceProvider_(std::move(preferenceProvider)),
      screen_(*services.screen),
      sound_(*services.sound),
      files_(*services.files),
      link_(link),
      channels_(channels),
      input_(input),
      intake_(session, files_, [this] { sendPermissions(false); }) {
  const HostPreferences initial = preferences();
  allowed_.control = initial.allowControl;
  allowed_.audio = initial.allowAudio;
  allowed_.clipboard = session.features.clipboard && initial.allowClipboard;
}

void PermissionKeeper::startServices() {
  const SessionFeatures& features = session_.features;
  if (features.clipboard && !files_.startClipboard()) {
    allowed_.clipboard = false;
    intake_.markUnavailable(ChannelKind::clipboard);
  }
  if (features.media) files_.refreshMedia(preferences());
  if (features.files) files_.refreshFiles(preferences());
}

void PermissionKeeper::sendPermissions(bool force) {
  const SlowTaskTrace trace(screen_, "permissions");
  if (!session_.life.isLive() || !session_.life.readyAnnounced()) return;

  const HostPreferences wanted = preferences();
  const ScreenState& screen = session_.screen;
  const bool clipboard = session_.features.clipboard &&
                         intake_.isAvailable(ChannelKind::clipboard) && wanted.allowClipboard;
  const bool mediaChanged = files_.refreshMedia(wanted);
  const bool filesChanged = files_.refreshFiles(wanted);
  const bool foundGamepadBus = screen.streaming && screen.enabled && !screen.withheld &&
                               wanted.allowControl && !session_.life.interrupted() &&
                               input_.reprobeGamepadBus();
  if (!force && !foundGamepadBus && !mediaChanged && !filesChanged &&
      wanted.allowControl == allowed_.control && wanted.allowAudio == allowed_.audio &&
      clipboard == allowed_.clipboard) {
    return;
  }

  if (wanted.allowControl != allowed_.control) applyControl(wanted.allowControl);
  allowed_.audio = wanted.allowAudio;
  applyRemoteAudio();
  allowed_.clipboard = clipboard;
  report();
}

void PermissionKeeper::applyControl(bool control) {
  allowed_.control = control;
  if (!control) {
    screen_.requestCurtain(false);
    screen_.finishComparisonRun("permissionRevoked");
  }
  input_.applyControlPermission();
}

void PermissionKeeper::report() {
  const SessionFeatures& features = session_.features;
  // A viewer with none of these is older than the message.
  if (!(features.clipboard || features.media || features.files) ||
      !channels_.isOpen(ChannelKind::control))
    return;
  const FileRights rights = files_.rights();
  const bool gamepad = session_.screen.streaming && session_.screen.enabled && allowed_.control;
  channels_.sendControl("windowsPermissions",
                        {{"sessionID", features.sessionID},
                         {"sequence", ++permissionSequence_},
                         {"capabilities", permissionsJson(session_, rights)},
                         {"windowsFileTransferResumeVersion", rights.resumesTransfers ? 1 : 0},
                         {"windowsNativeGamepadAvailable", gamepad && input_.nativeGamepad()},
                         {"windowsKeyboardMouseGamepadAvailable", gamepad}});
}

void PermissionKeeper::sendFileStatus() {
  const SlowTaskTrace trace(screen_, "fileStatus");
  if (!session_.features.sessionModes || !session_.life.readyAnnounced() || !session_.life.isLive())
    return;
  const bool locked = !session_.system.inputDesktopReachable();
  // The screen is about to be withheld. A bare "locked" would make the viewer leave.
  if (locked && session_.features.protectedPause && !session_.screen.withheld) return;

  Json status =
      file_status(session_, files_.rights(), screen_.progress(), locked,
                  channels_.isOpen(ChannelKind::files) || channels_.isOpen(ChannelKind::media));
  if (status == lastFileStatus_ || !channels_.isOpen(ChannelKind::control)) return;
  channels_.sendControl("fileStatus", status);
  lastFileStatus_ = std::move(status);
}

void PermissionKeeper::repeatReportsOnce() {
  if (std::exchange(reportsRepeated_, true)) return;
  sendPermissions(true);
  lastFileStatus_ = nullptr;
}

void PermissionKeeper::applyRemoteAudio() {
  if (!session_.life.isLive() || !session_.life.readyAnnounced()) return;
  const SlowTaskTrace slow(screen_, "audio");
  link_.enableAudioTrack(sound_.applyRemoteAudio());
}

ServiceFacts PermissionKeeper::facts() const {
  return {.files = files_.rights(),
          .sound = sound_.state(),
          .curtain = screen_.curtain(),
          .nativeGamepad = input_.nativeGamepad(),
          .pen = session_.system.penAvailable()};
}

}  // namespace pelmar
