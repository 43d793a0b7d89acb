#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>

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
  // A step of a start or stop has ended, on the thread that does the work: a higher check point,
  // and a hint that covers the next step, which takes at most `nextStep`.
  void reportStep(DWORD state, std::chrono::milliseconds nextStep);

 private:
  void reportPending(DWORD state, DWORD waitHintMs);

  const DWORD controlsAccepted_;
  std::atomic<SERVICE_STATUS_HANDLE> handle_ = nullptr;
  std::atomic<DWORD> checkPoint_ = 0;
};

}  // namespace pelmar
