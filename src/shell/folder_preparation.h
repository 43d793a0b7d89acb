#pragma once

#include <functional>
#include <optional>

#include "base/preparation.h"
#include "shell/features.h"
#include "shell/optional_setup_task.h"

namespace pelmar {

// Owns the readiness checklist. It checks the folders in the background, stores their defaults when
// none were chosen, and checks the login item. No failure leaves it as an exception. UI thread.
class FolderPreparation {
 public:
  struct Listener {
    std::function<void()> onChecklistChanged;
    std::function<void()> onDefaultsStored;
  };
  using Item = ReadinessItem ReadinessChecklist::*;

  FolderPreparation(const Features& features, Listener listener)
      : features_(features), listener_(std::move(listener)) {}

  const ReadinessChecklist& checklist() const { return checklist_; }
  bool running() const { return sharedTask_.running() || receiveTask_.running(); }

  // Starts whichever check is idle.
  void startFolderPreparation();
  // Twice a second: takes in finished checks.
  void collectFolderPreparation();
  // Checks the login item, with `repair` after writing it anew, and then the folders.
  void prepareLoginItem(bool repair);

  void record(Item item, const ReadinessItem& outcome);
  // Inside a catch handler.
  void recordCurrentException(Item item, SetupStage stage);
  // The user goes on without waiting.
  void markDone();

 private:
  using Task = OptionalSetupTask<FilePreparationResult>;
  using Check = std::function<FilePreparationResult(const PreferencesSnapshot&)>;

  std::optional<PreferencesSnapshot> readSnapshot();
  void startCheck(Task& task, const Check& check, ReadinessItem& item,
                  const PreferencesSnapshot& snapshot);
  void queueChecklistSnapshot() { logPending_ = true; }
  void scheduleSetupDiagnostics();

  const Features& features_;
  Listener listener_;
  ReadinessChecklist checklist_;
  Task sharedTask_;
  Task receiveTask_;
  OptionalSetupTask<bool> logTask_;
  bool logPending_ = false;
};

}  // namespace pelmar
