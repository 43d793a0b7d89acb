/*
 * Runs a display size as a driver trial and undoes it again, keeping a recovery record in step
 * with what the display shows. prepare must succeed before set does anything; set journals the
 * step, checks the display, asks the driver and waits for the new size to appear. revertIfChanged
 * ends the trial, while forget gives it up without touching the display. trialActive_ and
 * recordArmed_ carry the state between these calls, and the record can stay armed after a failed
 * attempt although no trial is active.
 */
#include "display/mode_hold.h"

#include <cstring>
#include <thread>

#include "display/display_topology.h"
#include "display/mode_changes.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Together these bound the wait at about 1.5 seconds.
constexpr int kModePolls = 15;
constexpr auto kModePollInterval = 100ms;

// The driver's records, declared by their size and the fields this program sets.
constexpr std::uint32_t kTimingInputVersion = 0x10020;
constexpr std::uint32_t kCustomDisplayVersion = 0x10090;
constexpr std::uint32_t kColourFormatA8R8G8B8 = 21;
constexpr std::size_t kHorizontalVisible = 0;
constexpr std::size_t kVerticalVisible = 12;

struct TimingInput {
  std::uint32_t version = kTimingInputVersion;
  std::uint8_t rest[28]{};
};
// The low 16 bits of the version carry the record's size, here 0x20 = 32 bytes: 4 for the version
// and 28 for the rest. Adding or resizing a field without adapting the version stops the build.
static_assert(sizeof(TimingInput) == (kTimingInputVersion & 0xFFFF));

struct CustomDisplay {
  std::uint32_t version = kCustomDisplayVersion;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 32;
  std::uint32_t colourFormat = kColourFormatA8R8G8B8;
  float partition[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  float xRatio = 1.0f;
  float yRatio = 1.0f;
  std::uint8_t timing[kNvTimingSize]{};
  // Bit 0: set the hardware mode only.
  std::uint32_t flags = 0;
};
static_assert(sizeof(CustomDisplay) == (kCustomDisplayVersion & 0xFFFF));

// Copying the bytes avoids reading a 16-bit value through a pointer that may not be aligned for
// it.
std::uint16_t read_u16(const std::array<std::uint8_t, kNvTimingSize>& bytes, std::size_t offset) {
  std::uint16_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

bool shows_size(const DEVMODEW& mode, std::int32_t width, std::int32_t height) {
  return static_cast<std::int32_t>(mode.dmPelsWidth) == width &&
         static_cast<std::int32_t>(mode.dmPelsHeight) == height;
}

}  // namespace

DisplayModeHold::DisplayModeHold(std::wstring device)
    : api_(nvapi_load()), device_(std::move(device)) {}

DisplayModeHold::~DisplayModeHold() {
  if (!trialActive_ && recordArmed_) record_.close(/*kept=*/true);
  // A trial still journalled is reverted by the watchdog.
  record_.close(/*kept=*/false);
  nvapi_unload(api_);
}

std::unique_ptr<DisplayModeHold> make_display_mode_hold(std::wstring device) {
  return std::make_unique<DisplayModeHold>(std::move(device));
}

// Members are assigned only after the last check, so a failed call leaves an earlier preparation
// as it was.
bool DisplayModeHold::prepare(const DEVMODEW& base) {
  std::uint32_t id = 0;
  if (!nvapi_display_id(api_, device_, id)) return false;
  TimingInput input;
  std::array<std::uint8_t, kNvTimingSize> timing{};
  if (api_.getTiming(id, &input, timing.data()) != 0) return false;
  const auto width = static_cast<std::int32_t>(base.dmPelsWidth);
  const auto height = static_cast<std::int32_t>(base.dmPelsHeight);
  // The timing may show more than the base mode but not less.
  if (read_u16(timing, kHorizontalVisible) < width || read_u16(timing, kVerticalVisible) < height)
    return false;
  DEVMODEW now;
  // The mode just read is stored, not the caller's, because set later compares frequency, format
  // and position with it.
  if (!current_display_mode(device_, now) || !shows_size(now, width, height)) return false;
  displayId_ = id;
  timing_ = timing;
  baseMode_ = now;
  baseWidth_ = width;
  baseHeight_ = height;
  prepared_ = true;
  return true;
}

// Does nothing while a trial runs, because the record is then what a watchdog needs to undo it.
void DisplayModeHold::closeUnusedRecord() {
  if (trialActive_) return;
  record_.close(/*kept=*/true);
  recordArmed_ = false;
}

bool DisplayModeHold::set(std::int32_t fromWidth, std::int32_t fromHeight, std::int32_t toWidth,
                          std::int32_t toHeight) {
  if (!prepared_) return false;
  if (!recordArmed_) {
    if (!record_.arm(device_, baseMode_)) return false;
    recordArmed_ = true;
  }
  // The step is journalled before the driver is asked, so that a crash in between leaves a record
  // of both sizes.
  if (!record_.saveCustomTrial(fromWidth, fromHeight, toWidth, toHeight)) {
    closeUnusedRecord();
    return false;
  }
  DEVMODEW now;
  // The display is read again after journalling: it must still show the starting size in the
  // prepared format and place. Without a live watchdog nothing would undo the trial after a crash,
  // so none is started.
  if (!current_display_mode(device_, now) || !shows_size(now, fromWidth, fromHeight) ||
      now.dmDisplayFrequency != baseMode_.dmDisplayFrequency ||
      now.dmBitsPerPel != baseMode_.dmBitsPerPel ||
      now.dmDisplayOrientation != baseMode_.dmDisplayOrientation ||
      now.dmPosition.x != baseMode_.dmPosition.x || now.dmPosition.y != baseMode_.dmPosition.y ||
      !record_.watchdogAlive()) {
    closeUnusedRecord();
    return false;
  }
  CustomDisplay custom;
  custom.width = static_cast<std::uint32_t>(toWidth);
  custom.height = static_cast<std::uint32_t>(toHeight);
  std::memcpy(custom.timing, timing_.data(), timing_.size());
  std::uint32_t id = displayId_;
  const bool tried = api_.tryCustomDisplay(&id, 1, &custom) == 0;
  note_display_mode_change();
  if (tried && waitForMode(toWidth, toHeight)) {
    // Once the size is reached, both ends of the journalled step become the new size.
    record_.saveCustomTrial(toWidth, toHeight, toWidth, toHeight);
    appliedWidth_ = toWidth;
    appliedHeight_ = toHeight;
    trialActive_ = true;
    return true;
  }
  // The record is closed after a failure only when the display is seen at its base size. Otherwise
  // it stays armed, since the driver may still have changed something.
  if (!trialActive_ && current_display_mode(device_, now) &&
      shows_size(now, baseWidth_, baseHeight_)) {
    closeUnusedRecord();
  }
  return false;
}

bool DisplayModeHold::waitForMode(std::int32_t width, std::int32_t height) const {
  for (int poll = 0; poll < kModePolls; ++poll) {
    DEVMODEW now;
    if (current_display_mode(device_, now) && shows_size(now, width, height)) return true;
    std::this_thread::sleep_for(kModePollInterval);
  }
  return false;
}

// A false result leaves the trial active, so the call can be repeated. If the display no longer
// shows the applied size, the driver is not asked to revert and the trial just ends here.
bool DisplayModeHold::revertIfChanged() {
  if (!trialActive_) return true;
  DEVMODEW now;
  if (!current_display_mode(device_, now)) return false;
  if (shows_size(now, appliedWidth_, appliedHeight_)) {
    std::uint32_t id = displayId_;
    if (!api_.ready) return false;
    const bool reverted = api_.revertCustomDisplayTrial(&id, 1) == 0;
    note_display_mode_change();
    if (!reverted || !waitForMode(baseWidth_, baseHeight_)) return false;
  }
  trialActive_ = false;
  closeUnusedRecord();
  return true;
}

void DisplayModeHold::forget() {
  // This must be cleared first, because closeUnusedRecord returns early while a trial is active.
  trialActive_ = false;
  if (recordArmed_) closeUnusedRecord();
}

}  // namespace pelmar
