#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelmar {

using Microseconds = std::chrono::microseconds;
using Milliseconds = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;

// The performance counter in microseconds. It never goes back.
std::int64_t monotonic_microseconds();

// The same counter as a chrono clock. All intervals are measured on it.
struct MonotonicClock {
  using duration = Microseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return time_point(Microseconds(monotonic_microseconds())); }
};

using TimePoint = MonotonicClock::time_point;

inline TimePoint monotonic_now() { return MonotonicClock::now(); }

// This PC's wall clock, which the user can set back.
std::int64_t unix_milliseconds();
inline std::int64_t unix_seconds() { return unix_milliseconds() / 1000; }

std::int64_t unix_seconds_of_file_time(std::int64_t ticks);

// The local short date and time without seconds, in the user's locale. Empty on failure.
std::wstring local_date_text(std::int64_t unixSeconds);

}  // namespace pelmar
