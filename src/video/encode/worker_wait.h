#pragma once

#include <atomic>

#include "base/handles.h"

namespace pelmar {

// What an encoder's thread sleeps on between its rounds. Windows' ordinary timeouts are too coarse
// to poll a codec that answers within a few milliseconds.
class WorkerWait {
 public:
  WorkerWait();

  // Any thread. A failure shows in the next wait.
  void wake() noexcept;
  // Returns when woken, after 2 ms when `polling`, and otherwise after 100 ms.
  void wait(bool polling);

 private:
  void checkWakes();

  Handle timer_;
  Handle event_;
  std::atomic<DWORD> wakeError_ = 0;
};

}  // namespace pelmar
