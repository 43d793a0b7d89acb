#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "display/nvidia_display_api.h"
#include "display/recovery_record.h"

namespace pelmar {

// Bytes of the driver's timing record.
inline constexpr std::size_t kNvTimingSize = 96;

// A display mode that the driver does not list, run as an NVIDIA custom-display trial. The trial
// is journalled in its own record, so a watchdog reverts it when the program dies. The thread of
// its lease.
class DisplayModeHold {
 public:
  explicit DisplayModeHold(std::wstring device);
  DisplayModeHold(const DisplayModeHold&) = delete;
  DisplayModeHold& operator=(const DisplayModeHold&) = delete;
  // A trial still running is left to the watchdog.
  ~DisplayModeHold();

  // Learns the display's id and timing for a trial from the base mode, which it must show now.
  bool prepare(const DEVMODEW& base);
  bool set(std::int32_t fromWidth, std::int32_t fromHeight, std::int32_t toWidth,
           std::int32_t toHeight);
  bool waitForMode(std::int32_t width, std::int32_t height) const;
  bool revertIfChanged();
  // The trial is no longer this program's: nothing reverts it.
  void forget();

  bool prepared() const { return prepared_; }
  bool trialActive() const { return trialActive_; }
  bool recordArmed() const { return recordArmed_; }

 private:
  void closeUnusedRecord();

  NvidiaDisplayApi api_;
  DisplayRecoveryRecord record_;
  std::wstring device_;
  std::uint32_t displayId_ = 0;
  // NVIDIA's timing record as the driver reported it, passed back unchanged.
  std::array<std::uint8_t, kNvTimingSize> timing_{};
  DEVMODEW baseMode_{};
  std::int32_t baseWidth_ = 0;
  std::int32_t baseHeight_ = 0;
  std::int32_t appliedWidth_ = 0;
  std::int32_t appliedHeight_ = 0;
  bool prepared_ = false;
  bool trialActive_ = false;
  bool recordArmed_ = false;
};

std::unique_ptr<DisplayModeHold> make_display_mode_hold(std::wstring device);

}  // namespace pelmar
