#pragma once

#include <windows.h>

#include <atomic>
#include <thread>

// What a service tells the service control manager about its state. Any thread.
namespace pelmar {

class ServiceStatusReporter {
 public:
  // How long the manager is told to wait for the next sign of progress in a pending state.
  static constexpr DWORD kWaitHintMs = 5000;

  explicit ServiceStatusReporter(DWORD controlsAccepted) : controlsAccepted_(controlsAccepted) {}

  void attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }
  bool attached() const { return handle_ != nullptr; }

  // Running or stopped: the controls are accepted only while running; no check point or hint.
  void report(DWORD state, DWORD exitCode = NO_ERROR);
  // A start or stop under way: each report raises the check point, so the manager sees progress.
  void reportPending(DWORD state);

 private:
  const DWORD controlsAccepted_;
  std::atomic<SERVICE_STATUS_HANDLE> handle_ = nullptr;
  std::atomic<DWORD> checkPoint_ = 0;
};

// Once `stop` is set, reports STOP_PENDING with a rising check point every second until
// destroyed, so that a stop that waits for children never lets a wait hint pass. Destroy it
// before reporting SERVICE_STOPPED.
class StopProgress {
 public:
  StopProgress(ServiceStatusReporter& reporter, HANDLE stop);
  ~StopProgress();
  StopProgress(const StopProgress&) = delete;
  StopProgress& operator=(const StopProgress&) = delete;

 private:
  static constexpr DWORD kIntervalMs = 1000;
  HANDLE finished_;
  std::thread thread_;
};

}  // namespace pelmar
