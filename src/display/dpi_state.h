#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The Windows scale of one display, which Windows gives only as a step relative to the
// recommended one. Plain values; any thread.
namespace pelmar {

// The percent of each step, from the lowest that a display may offer.
inline constexpr std::array<std::int32_t, 12> kDpiPercents{100, 125, 150, 175, 200, 225,
                                                           250, 300, 350, 400, 450, 500};

// The scale of one display as Windows reported it. The recovery record stores it, so the layout
// is fixed.
struct DisplayDpiState {
  std::wstring device() const;
  std::wstring monitorPath() const;
  // Both texts end inside their fields.
  bool textsTerminated() const;

  LUID sourceAdapter{};
  LUID targetAdapter{};
  std::uint32_t sourceId = 0;
  std::uint32_t targetId = 0;
  wchar_t deviceName[32]{};
  wchar_t monitorDevicePath[128]{};
  std::int32_t minimumStep = 0;
  std::int32_t currentStep = 0;
  std::int32_t maximumStep = 0;
  // 0, unless the virtual display reported a current step above its maximum: that step, while
  // `currentStep` holds the maximum.
  std::int32_t reportedStep = 0;
};
static_assert(sizeof(DisplayDpiState) == 360 && offsetof(DisplayDpiState, deviceName) == 24 &&
              offsetof(DisplayDpiState, monitorDevicePath) == 88 &&
              offsetof(DisplayDpiState, minimumStep) == 344);

// Copies at most `capacity - 1` units and ends the text; false when it did not fit.
bool copy_terminated(std::wstring_view text, wchar_t* field, std::size_t capacity);

// The range without the current step: lowest -11 to 0, highest 0 to 11, at most 11 apart.
constexpr bool sound_dpi_bounds(std::int32_t minimum, std::int32_t maximum) {
  return minimum >= -11 && minimum <= 0 && maximum >= 0 && maximum <= 11 && maximum - minimum <= 11;
}
bool valid_dpi_range(const DisplayDpiState& state);
// The virtual display's over-range form: a current step above the maximum, inside the table.
bool over_range_dpi(const DisplayDpiState& state);
// 0 for a state without a valid range.
std::int32_t dpi_percent(const DisplayDpiState& state);
// The highest percent the display offers. 0 for an unsound range.
std::int32_t largest_dpi_percent(const DisplayDpiState& state);
// The step of a percent, when the table has it and the display offers it.
std::optional<std::int32_t> dpi_step_of(const DisplayDpiState& state, std::int32_t percent);

bool same_dpi_display(const DisplayDpiState& left, const DisplayDpiState& right);
bool same_dpi_state(const DisplayDpiState& left, const DisplayDpiState& right);

// The percent that an interface-scale word ("compact", "recommended", "large") gives relative to
// `basePercent`. Empty when the word is unknown or the display cannot grow.
std::optional<std::int32_t> choose_dpi_step(const DisplayDpiState& state, std::int32_t basePercent,
                                            std::string_view word);

// The offered percent nearest to `target`, the lower on a tie. Empty for a target that is not
// finite and positive.
std::optional<std::int32_t> closest_dpi_percent(const DisplayDpiState& state, double target);

}  // namespace pelmar
