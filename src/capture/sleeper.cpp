#include "capture/sleeper.h"

#include <array>

#include "base/check.h"

namespace pelmar {
namespace {

constexpr int kTimerTicksPerMicrosecond = 10;

Handle checked(HANDLE handle) {
  check(handle != nullptr, "Capture timer");
  return Handle(handle);
}

HANDLE create_timer() {
  // The precise kind came with Windows 10 version 1803.
  const HANDLE precise = CreateWaitableTimerExW(
      nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  return precise ? precise : CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

}  // namespace

Sleeper::Sleeper(const std::stop_token& stop)
    : timer_(checked(create_timer())),
      stopped_(checked(CreateEventW(nullptr, TRUE, FALSE, nullptr))),
      onStop_(stop, [this] { SetEvent(stopped_.get()); }) {}

void Sleeper::sleepFor(Microseconds duration) const {
  if (duration <= Microseconds::zero()) return;
  const LARGE_INTEGER due{.QuadPart = -duration.count() * kTimerTicksPerMicrosecond};
  check(SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE), "Capture timer");
  const std::array handles{stopped_.get(), timer_.get()};
  WaitForMultipleObjects(handles.size(), handles.data(), FALSE, INFINITE);
}

}  // namespace pelmar
