#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "shell/features.h"
#include "shell/optional_setup_task.h"
#include "shell/pages/window_pages.h"
#include "shell/viewer_host.h"

namespace pelmar {

// The readiness page's check: one probe at a time on a worker, its lines shown once it is done.
// UI thread.
class ReadinessCheck {
 public:
  ReadinessCheck(ReadinessPage& page, const std::function<ReadinessLines()>& probe);

  // False while a probe is already on its way. Throws when no worker can be started.
  bool launchProbe();
  // A new check, unless one is on its way; a worker that cannot start is told on the page.
  void start();
  // Once a timer tick: shows the probe that has finished, if any.
  void takeResult();
  void showResult(const ReadinessLines& lines);

 private:
  ReadinessPage& page_;
  const std::function<ReadinessLines()>& probe_;
  // An empty result is a probe that failed.
  OptionalSetupTask<std::optional<ReadinessLines>> worker_;
};

// The buttons that check this PC's readiness and install optional components. UI thread.
class SetupActions {
 public:
  // With `dryRun` nothing is checked, started or saved.
  SetupActions(HWND window, WindowPages& pages, const ViewerHost& viewer, const Features& features,
               bool dryRun);

  // False when the command is not one of these.
  bool handleCommand(Command command);
  void startReadinessCheck();
  void refreshComponentRows();
  void markComponentsStale();
  void tick();

 private:
  void openWindowsSettings(const wchar_t* address);
  void installFeatures();
  void setUpGamepad();
  void setUpDisplay(bool remove);
  void saveHeadlessDisplay();

  HWND window_;
  WindowPages& pages_;
  const ViewerHost& viewer_;
  const Features& features_;
  bool dryRun_;
  std::unique_ptr<OptionalComponents> components_;
  ReadinessCheck readiness_;
};

}  // namespace pelmar
