#include "base/clock.h"

#include <windows.h>

#include <array>
#include <bit>
#include <limits>

namespace pelmar {
namespace {

// A FILETIME counts 100 ns ticks from 1601.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
constexpr std::int64_t kFirstSecond = -kUnixEpochTicks / kTicksPerSecond;
constexpr std::int64_t kLastSecond =
    (std::numeric_limits<std::int64_t>::max() - kUnixEpochTicks) / kTicksPerSecond;

}  // namespace

std::int64_t monotonic_microseconds() {
  constexpr std::int64_t kPerSecond = 1'000'000;
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // Whole seconds and the remainder are scaled apart so that the product cannot overflow.
  return count.QuadPart / frequency.QuadPart * kPerSecond +
         count.QuadPart % frequency.QuadPart * kPerSecond / frequency.QuadPart;
}

std::int64_t unix_milliseconds() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return (std::bit_cast<std::int64_t>(now) - kUnixEpochTicks) / (kTicksPerSecond / 1000);
}

std::int64_t unix_seconds_of_file_time(std::int64_t ticks) {
  return ticks / kTicksPerSecond + kFirstSecond;
}

std::wstring local_date_text(std::int64_t unixSeconds) {
  if (unixSeconds < kFirstSecond || unixSeconds > kLastSecond) return {};
  const auto fileTime = std::bit_cast<FILETIME>(unixSeconds * kTicksPerSecond + kUnixEpochTicks);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&fileTime, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return {};
  }

  constexpr int kCapacity = 80;
  std::array<wchar_t, kCapacity> buffer{};
  if (!GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &local, nullptr, buffer.data(),
                       kCapacity, nullptr)) {
    return {};
  }
  std::wstring text = buffer.data();
  if (GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, TIME_NOSECONDS, &local, nullptr, buffer.data(),
                      kCapacity)) {
    text += L' ';
    text += buffer.data();
  }
  return text;
}

}  // namespace pelmar
