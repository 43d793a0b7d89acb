/*
 * Does the arithmetic between relative steps, percents and interface scale words, and compares
 * states. A step minus the display's minimum is the index into `kDpiPercents`, so each lookup
 * first needs sound bounds. Words and free targets become a wanted percent, which
 * `nearest_offered` rounds to one that the display has. No function here calls the display or
 * changes a scale.
 */
#include "display/dpi_state.h"

#include <cmath>
#include <cwchar>

#include "display/display_topology.h"

namespace pelmar {
namespace {

// Stops at the field's end, so a full field without a terminator gives all N units.
template <std::size_t N>
std::wstring text_of(const wchar_t (&field)[N]) {
  return {field, wcsnlen(field, N)};
}

template <std::size_t N>
bool terminated(const wchar_t (&field)[N]) {
  return wcsnlen(field, N) < N;
}

// A display without room above its recommended scale still has its interface scale words: they
// then count down from its largest percent.
constexpr double kLargeFactor = 1.5625;

std::optional<double> factor_of(std::string_view word) {
  if (word == "compact") return 1.0;
  if (word == "recommended") return 1.25;
  if (word == "large") return kLargeFactor;
  return std::nullopt;
}

// The offered percent nearest to `wanted`; the lower on a tie.
std::int32_t nearest_offered(std::int32_t count, double wanted) {
  // `count` is the last index, not a size, and must come from a valid range to stay inside the
  // table. The table ascends and the comparison is strict, so for 187.5 the 175 found first stays
  // ahead of 200.
  std::int32_t best = kDpiPercents[0];
  for (std::int32_t index = 0; index <= count; ++index) {
    const std::int32_t percent = kDpiPercents[static_cast<std::size_t>(index)];
    if (std::abs(percent - wanted) < std::abs(best - wanted)) best = percent;
  }
  return best;
}

}  // namespace

std::wstring DisplayDpiState::device() const { return text_of(deviceName); }
std::wstring DisplayDpiState::monitorPath() const { return text_of(monitorDevicePath); }
bool DisplayDpiState::textsTerminated() const {
  return terminated(deviceName) && terminated(monitorDevicePath);
}

bool copy_terminated(std::wstring_view text, wchar_t* field, std::size_t capacity) {
  // A text as long as the field is refused too, as the terminator needs a place: 32 units hold 31.
  // The field is then left as it was.
  if (text.size() >= capacity) return false;
  // Clears the whole field, which ends the text and leaves no rest of a longer one behind it.
  std::wmemset(field, L'\0', capacity);
  std::wmemcpy(field, text.data(), text.size());
  return true;
}

bool valid_dpi_range(const DisplayDpiState& state) {
  return sound_dpi_bounds(state.minimumStep, state.maximumStep) &&
         state.minimumStep <= state.currentStep && state.currentStep <= state.maximumStep;
}

bool over_range_dpi(const DisplayDpiState& state) {
  // The upper limit keeps the index below the table's 12 entries: from a minimum of 0, step 11
  // passes and 12 does not.
  return sound_dpi_bounds(state.minimumStep, state.maximumStep) &&
         state.currentStep > state.maximumStep && state.currentStep < state.minimumStep + 12;
}

std::int32_t dpi_percent(const DisplayDpiState& state) {
  if (!valid_dpi_range(state)) return 0;
  return kDpiPercents[static_cast<std::size_t>(state.currentStep - state.minimumStep)];
}

// Ignores the current step, so it also answers for an over-range state, where `dpi_percent` gives
// 0.
std::int32_t largest_dpi_percent(const DisplayDpiState& state) {
  if (!sound_dpi_bounds(state.minimumStep, state.maximumStep)) return 0;
  return kDpiPercents[static_cast<std::size_t>(state.maximumStep - state.minimumStep)];
}

std::optional<std::int32_t> dpi_step_of(const DisplayDpiState& state, std::int32_t percent) {
  for (std::size_t index = 0; index < kDpiPercents.size(); ++index) {
    if (kDpiPercents[index] != percent) continue;
    const std::int32_t step = state.minimumStep + static_cast<std::int32_t>(index);
    // The table goes on beyond what the display offers: with steps -2 to 5, 350 percent would be
    // step 6.
    if (step < state.minimumStep || step > state.maximumStep) return std::nullopt;
    return step;
  }
  return std::nullopt;
}

// Leaves the steps out, so it stays true while the scale of one display changes.
bool same_dpi_display(const DisplayDpiState& left, const DisplayDpiState& right) {
  return same_adapter(left.sourceAdapter, right.sourceAdapter) &&
         same_adapter(left.targetAdapter, right.targetAdapter) && left.sourceId == right.sourceId &&
         left.targetId == right.targetId && left.device() == right.device() &&
         left.monitorPath() == right.monitorPath();
}

bool same_dpi_state(const DisplayDpiState& left, const DisplayDpiState& right) {
  if (!same_dpi_display(left, right) || !valid_dpi_range(left) || !valid_dpi_range(right))
    return false;
  if (left.reportedStep == 0 && right.reportedStep == 0) {
    // The recommended scale may move under an unchanged relative step.
    return dpi_percent(left) == dpi_percent(right) ||
           (left.currentStep == right.currentStep && left.minimumStep != right.minimumStep);
  }
  // With a corrected state the percent is not enough: a raw step of 3 and a true step of 2 may
  // both show the maximum. The raw step is compared where there is one.
  const auto step = [](const DisplayDpiState& state) {
    return state.reportedStep != 0 ? state.reportedStep : state.currentStep;
  };
  return step(left) == step(right);
}

std::optional<std::int32_t> choose_dpi_step(const DisplayDpiState& state, std::int32_t basePercent,
                                            std::string_view word) {
  const auto factor = factor_of(word);
  if (!valid_dpi_range(state) || basePercent < 100 || basePercent > 500 || !factor)
    return std::nullopt;
  const std::int32_t count = state.maximumStep - state.minimumStep;
  const std::int32_t largest = kDpiPercents[static_cast<std::size_t>(count)];
  // A display with a single step is not at its top in this sense; otherwise "large" would succeed
  // on it without any growth.
  const bool atTop = count != 0 && basePercent >= largest;
  // At the top "large" keeps the largest percent and the others shrink in proportion: from 300,
  // "recommended" wants 300 * 1.25 / 1.5625 = 240 and gets 250.
  const double wanted = atTop ? largest * *factor / kLargeFactor : basePercent * *factor;
  const std::int32_t chosen = nearest_offered(count, wanted);
  // Below the top, a word that should enlarge must end above the base after rounding. "compact"
  // may stay at it.
  if (word != "compact" && !atTop && chosen <= basePercent) return std::nullopt;
  return chosen;
}

std::optional<std::int32_t> closest_dpi_percent(const DisplayDpiState& state, double target) {
  // The range is checked first because its width becomes the last table index. A target above the
  // range is no error and gives the largest percent.
  if (!valid_dpi_range(state) || !std::isfinite(target) || target <= 0) return std::nullopt;
  return nearest_offered(state.maximumStep - state.minimumStep, target);
}

}  // namespace pelmar
