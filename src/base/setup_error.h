#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pelmar {

enum class SetupStage : std::uint32_t {
  none = 0,
  sharedFolder = 1,
  downloads = 2,
  resolveFolder = 3,
  openFolder = 4,
  folderInfo = 5,
  receiveWrite = 6,
  saveShared = 7,
  saveReceiving = 8,
  readStartup = 9,
  executable = 10,
  registerStartup = 11,
  removeStartup = 12,
  saveStartup = 13,
  verifyStartup = 14,
  worker = 15,
  saveSettings = 16,
  readFolders = 17,
};

enum class SetupReason : std::uint32_t {
  none = 0,
  system = 1,
  unsupportedDrive = 2,
  linkedPath = 3,
  invalidFolder = 4,
  changedFolder = 5,
  missingStartup = 6,
  differentStartup = 7,
  unexpected = 8,
};

// Why a preparation step failed. All zero means that it did not.
struct SetupFailure {
  bool failed() const { return *this != SetupFailure{}; }
  bool operator==(const SetupFailure&) const = default;

  SetupStage stage = SetupStage::none;
  SetupReason reason = SetupReason::none;
  // The Windows error or HRESULT behind it, if any.
  std::uint32_t code = 0;
  // The path element at which a folder walk failed, if any.
  std::uint32_t component = 0;
};

// A failed preparation step, with the record that the settings page turns into a hint.
class SetupError : public std::runtime_error {
 public:
  SetupError(const SetupFailure& failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}

  const SetupFailure& failure() const { return failure_; }

 private:
  SetupFailure failure_;
};

// Inside a catch handler: a SetupError's own record, or an unexpected failure of `stage`.
inline SetupFailure setup_failure_of_current_exception(SetupStage stage) {
  try {
    throw;
  } catch (const SetupError& error) {
    return error.failure();
  } catch (...) {
    return {stage, SetupReason::unexpected};
  }
}

inline void throw_setup_error_if(std::uint32_t status, SetupStage stage, const char* message) {
  if (status != 0) throw SetupError({stage, SetupReason::system, status}, message);
}

}  // namespace pelmar
