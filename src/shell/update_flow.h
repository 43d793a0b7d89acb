#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "shell/account_client.h"
#include "shell/viewer_host.h"

namespace pelmar {

// From checking for an update to handing the process over to its installer. UI thread.
class UpdateFlow {
 public:
  static constexpr UINT kStateChangedMessage = WM_APP + 5;
  static constexpr Seconds kPreparationLimit{30};

  // A service host leaves downloading and installing to the control service.
  UpdateFlow(WindowPages& pages, AccountClient& account, const ViewerHost& viewer, bool serviceHost)
      : pages_(pages), account_(account), viewer_(viewer), serviceHost_(serviceHost) {}

  void start(const Features& features, HWND window);
  void stop() { updater_.reset(); }
  // Whether the account runtime is being asked to wind down for an installation.
  bool preparing() const { return preparation_.has_value(); }

  void onButton(TimePoint now);
  void onStateChanged();
  void checkAutomatically();
  void tick(TimePoint now);
  // Takes the "updatePreparation" event. True when an installer took over and the process must end.
  [[nodiscard]] bool onPreparation(const Json& event);

 private:
  struct Preparation {
    std::string stagedId;
    TimePoint deadline;
  };

  bool inSession() const { return viewer_.viewer() || pages_.state().account.connected; }
  void offerInstallAgain(const wchar_t* reason);

  WindowPages& pages_;
  AccountClient& account_;
  const ViewerHost& viewer_;
  bool serviceHost_;
  std::unique_ptr<UpdateService> updater_;
  std::optional<Preparation> preparation_;
};

}  // namespace pelmar
