#pragma once

#include <deque>

#include "account/device_commands.h"
#include "account/outbound.h"
#include "account/sign_in.h"
#include "account/windows_account.h"
#include "transport/report_uploader.h"
#include "transport/wallpaper_publisher.h"

namespace pelmar {

// Everything that the account thread owns, and the order in which its parts take their turns.
class AccountThread {
 public:
  AccountThread(AccountMailbox& mailbox, const WindowsAccount::EventSink& sink,
                const WindowsAccount::Options& options, const std::stop_token& stop);
  ~AccountThread();

  // Until a stop is requested. A failure in a round stops sharing, never the thread.
  void run();

 private:
  void startUp();
  void round();
  void handle(const Json& command);
  void publish_state(const std::string& text);
  void keepAwake(bool awake);
  bool all_idle() const;

  void finishSignIn();
  void dropIdentity();
  void logout();
  void share(const Json& command);
  void refresh();
  // False after a save that failed, perhaps halfway.
  void reloadPreferences(bool saved);
  void prepareUpdate();
  void cancelUpdate();

  const WindowsAccount::Options& options_;
  AccountStore accountStore_;
  HTTP accountConnection_{accountStore_};
  AccountServices services_;
  Approvals approvals_{services_};
  RegisteredDevices devices_{services_};
  HostSharing host_;
  Outbound outbound_;
  DeviceCommands deviceCommands_{services_, approvals_, devices_, host_};
  SignIn signIn_{services_, [this] { dropIdentity(); }};

  // Those behind a command that failed stay here for the next round; a peer's end may be one.
  std::deque<Json> commands_;
  HostPreferences preferences_ = read_host_preferences();
  bool shownSignedIn_ = false;
  bool keptAwake_ = false;
  // While an update is about to be installed, all other work rests.
  bool updating_ = false;
  bool resumeAfterUpdate_ = false;
  // The running program's file version, as the version report names it.
  const std::string version_;
  // Declared last, so that their work ends before the store and the connection go.
  ReportUploader reports_;
  WindowsWallpaperPublisher wallpaper_;
};

}  // namespace pelmar
