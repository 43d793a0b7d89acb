#include "shell/folder_preparation.h"

#include "base/login_item.h"
#include "base/registry.h"

namespace pelmar {
namespace {

ReadinessItem failed_by_current_exception(SetupStage stage) {
  return {PreparationState::failed, setup_failure_of_current_exception(stage)};
}

void store_receive_default(const std::wstring& folder) {
  if (!receive_folder_pending()) return;
  if (folder.empty()) {
    throw SetupError({SetupStage::saveReceiving, SetupReason::invalidFolder},
                     "Receive folder is unavailable.");
  }
  throw_setup_error_if(preferences_key().writeString(L"ReceiveFolder", folder),
                       SetupStage::saveReceiving, "Receive folder could not be saved.");
  preferences_key().removeValue(L"DefaultReceivePending");
}

void store_shared_default(const std::wstring& folder) {
  if (!shared_folder_pending()) return;
  if (folder.empty()) {
    throw SetupError({SetupStage::saveShared, SetupReason::invalidFolder},
                     "Default shared folder is unavailable.");
  }
  // Without this mark, the shared folder would become the receive folder too.
  if (receive_folder_pending()) {
    throw_setup_error_if(preferences_key().writeDword(L"DefaultReceivePending", 1),
                         SetupStage::saveReceiving,
                         "Receive preparation progress could not be saved.");
  }
  throw_setup_error_if(preferences_key().writeString(L"SharedFolder", folder),
                       SetupStage::saveShared, "Shared folder could not be saved.");
}

// Returns whether the folder became the stored default.
bool take_result(const FilePreparationResult& result, ReadinessItem& item, bool defaultPending,
                 void (*storeDefault)(const std::wstring&), SetupStage stage) {
  item = {result.state, result.failure};
  if (!defaultPending || result.state != PreparationState::ready) return false;
  try {
    storeDefault(result.folder);
    return true;
  } catch (...) {
    item = failed_by_current_exception(stage);
    return false;
  }
}

ReadinessItem checked_login_item(bool repair) {
  const auto stored = preferences_key().readDword(L"LoginItem");
  if (stored.missing()) {
    set_login_item(true);
  } else {
    throw_setup_error_if(stored.status, SetupStage::readStartup,
                         "Login startup preference could not be read.");
  }
  if (!read_host_preferences().loginItem) return {PreparationState::off};
  if (repair) set_login_item(true);
  const SetupFailure failure = check_login_item();
  return {failure.failed() ? PreparationState::failed : PreparationState::ready, failure};
}

}  // namespace

std::optional<PreferencesSnapshot> FolderPreparation::readSnapshot() {
  try {
    return PreferencesSnapshot{read_host_preferences(), shared_folder_pending(),
                               receive_folder_pending()};
  } catch (...) {
    checklist_.shared = failed_by_current_exception(SetupStage::readFolders);
    record(&ReadinessChecklist::receive, checklist_.shared);
    return std::nullopt;
  }
}

void FolderPreparation::startFolderPreparation() {
  const std::optional<PreferencesSnapshot> snapshot = readSnapshot();
  if (!snapshot) return;
  startCheck(sharedTask_, features_.prepare_shared_folders, checklist_.shared, *snapshot);
  startCheck(receiveTask_, features_.prepare_receive_folder, checklist_.receive, *snapshot);
  listener_.onChecklistChanged();
}

void FolderPreparation::startCheck(Task& task, const Check& check, ReadinessItem& item,
                                   const PreferencesSnapshot& snapshot) {
  if (!check) {
    item = {PreparationState::defaultMissing};
    return;
  }
  const FilePreparationResult fallback{.preferences = snapshot,
                                       .failure = {SetupStage::worker, SetupReason::unexpected}};
  try {
    if (task.start([check, snapshot] { return check(snapshot); }, fallback)) item = {};
  } catch (...) {
    item = failed_by_current_exception(SetupStage::worker);
  }
}

void FolderPreparation::collectFolderPreparation() {
  scheduleSetupDiagnostics();
  const std::optional<FilePreparationResult> receive = receiveTask_.take();
  const std::optional<FilePreparationResult> shared = sharedTask_.take();
  if (!receive && !shared) return;
  const std::optional<PreferencesSnapshot> current = readSnapshot();
  if (!current) return;

  bool outdated = false;
  bool stored = false;
  const auto holds = [&](const std::optional<FilePreparationResult>& result) {
    if (!result) return false;
    const bool same = result->preferences.sameFileSettings(*current);
    outdated |= !same;
    return same;
  };
  if (holds(receive)) {
    stored |= take_result(*receive, checklist_.receive, current->receiveFolderPending,
                          store_receive_default, SetupStage::saveReceiving);
  }
  if (holds(shared)) {
    stored |= take_result(*shared, checklist_.shared, current->sharedFolderPending,
                          store_shared_default, SetupStage::saveShared);
  }
  if (stored) listener_.onDefaultsStored();
  if (outdated) startFolderPreparation();
  if (checklist_.allSettled()) checklist_.readinessDone = true;
  queueChecklistSnapshot();
  listener_.onChecklistChanged();
}

void FolderPreparation::prepareLoginItem(bool repair) {
  try {
    checklist_.login = checked_login_item(repair);
  } catch (...) {
    checklist_.login = failed_by_current_exception(SetupStage::registerStartup);
  }
  queueChecklistSnapshot();
  startFolderPreparation();
}

void FolderPreparation::record(Item item, const ReadinessItem& outcome) {
  checklist_.*item = outcome;
  queueChecklistSnapshot();
  listener_.onChecklistChanged();
}

void FolderPreparation::recordCurrentException(Item item, SetupStage stage) {
  record(item, failed_by_current_exception(stage));
}

void FolderPreparation::markDone() {
  checklist_.readinessDone = true;
  listener_.onChecklistChanged();
}

void FolderPreparation::scheduleSetupDiagnostics() {
  // A finished writer's result is of no use: only whether one runs matters.
  logTask_.take();
  if (!features_.write_setup_diagnostics || logTask_.running() ||
      !std::exchange(logPending_, false)) {
    return;
  }
  const auto job = [write = features_.write_setup_diagnostics, checklist = checklist_] {
    write(checklist);
    return true;
  };
  ignore_failure([&] { logTask_.start(job, false); });
}

}  // namespace pelmar
