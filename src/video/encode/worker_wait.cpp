#include "video/encode/worker_wait.h"

#include <format>
#include <stdexcept>

namespace pelmar {
namespace {

constexpr DWORD kIdleWaitMs = 100;
// Relative, in units of 100 ns.
constexpr LARGE_INTEGER kPollInterval{.QuadPart = -20'000};

void check_win32(bool succeeded, const char* step, DWORD code) {
  if (!succeeded) throw std::runtime_error(std::format("{} (Win32 {})", step, code));
}

void check_win32(bool succeeded, const char* step) { check_win32(succeeded, step, GetLastError()); }

}  // namespace

WorkerWait::WorkerWait() {
  timer_.reset(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS));
  // Windows before 1803 does not know the flag.
  if (!timer_ && GetLastError() == ERROR_INVALID_PARAMETER) {
    timer_.reset(CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
  }
  check_win32(static_cast<bool>(timer_), "Create encoder timer");
  event_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  check_win32(static_cast<bool>(event_), "Create encoder wake event");
}

void WorkerWait::wake() noexcept {
  if (!SetEvent(event_.get())) wakeError_ = GetLastError();
}

void WorkerWait::wait(bool polling) {
  checkWakes();
  if (polling) {
    check_win32(SetWaitableTimer(timer_.get(), &kPollInterval, 0, nullptr, nullptr, FALSE),
                "Arm encoder timer");
  }
  const HANDLE handles[] = {event_.get(), timer_.get()};
  const DWORD count = polling ? 2 : 1;
  const DWORD result = WaitForMultipleObjects(count, handles, FALSE, kIdleWaitMs);
  check_win32(result != WAIT_FAILED, "Wait for encoder");
  check_win32(result < WAIT_OBJECT_0 + count || result == WAIT_TIMEOUT,
              "Unexpected encoder wait result", result);
  checkWakes();
}

void WorkerWait::checkWakes() {
  const DWORD code = wakeError_.exchange(0);
  check_win32(code == 0, "Signal encoder wake event", code);
}

}  // namespace pelmar
