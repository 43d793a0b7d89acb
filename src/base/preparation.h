#pragma once

#include <string>

#include "base/preferences.h"
#include "base/setup_error.h"

// How far the shared folders, the receive folder and the login item are from being usable.
namespace pelmar {

enum class PreparationState { checking = 0, ready = 1, off = 2, failed = 3, defaultMissing = 4 };

struct ReadinessItem {
  bool settled() const {
    return state == PreparationState::ready || state == PreparationState::off;
  }

  PreparationState state = PreparationState::checking;
  SetupFailure failure;
};

struct ReadinessChecklist {
  bool allSettled() const { return shared.settled() && receive.settled() && login.settled(); }

  ReadinessItem shared;
  ReadinessItem receive;
  ReadinessItem login;
  // Everything was settled once, or the user chose to go on. Never cleared.
  bool readinessDone = false;
};

inline bool readiness_complete(const ReadinessChecklist& checklist) {
  return checklist.readinessDone || checklist.allSettled();
}

// The outcome of checking the shared folders or the receive folder.
struct FilePreparationResult {
  // What the check was started with, so that an outdated result can be told.
  PreferencesSnapshot preferences;
  PreparationState state = PreparationState::failed;
  // The default folder that was chosen, when one was pending.
  std::wstring folder;
  SetupFailure failure;
};

}  // namespace pelmar
