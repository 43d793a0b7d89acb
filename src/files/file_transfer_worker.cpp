#include "files/file_transfer_worker.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/error.h"

namespace pelmar {
namespace {

// One chunk per 16 ms: the pace that every viewer of this protocol expects.
constexpr std::chrono::nanoseconds kChunkPause{16'000'000};
// How late the timer may wake the thread.
constexpr std::chrono::nanoseconds kTimerSlack{2'000'000};

bool carries_chunk(const std::vector<Json>& replies) {
  for (const Json& reply : replies)
    if (reply.contains("chunk")) return true;
  return false;
}

}  // namespace

FileTransferWorker::FileTransferWorker(const std::wstring& folder, bool read, bool write, Send send,
                                       const std::string& viewerKey,
                                       const std::wstring& journalFolder)
    : engine_(folder, viewerKey, journalFolder),
      send_(std::move(send)),
      stopped_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!stopped_)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Stop event");
  {
    const std::scoped_lock lock(engine_.mutex());
    engine_.canSend = read;
    engine_.canReceive = write;
  }
  worker_ = std::jthread([this](std::stop_token stop) { run_file_channel(stop); });
}

FileTransferWorker::~FileTransferWorker() {
  engine_.stopping = true;
  worker_.request_stop();
  SetEvent(stopped_.get());
  inboxReady_.notify_all();
  if (worker_.joinable()) {
    // A long read, write or hash fails at once instead of holding the peer thread.
    CancelSynchronousIo(pthread_gethandle(worker_.native_handle()));
    worker_.join();
  }
  if (engine_.discard) {
    engine_.closeFiles();
  } else if (TransferSlot* receiving = engine_.receiving();
             receiving && engine_.keepsCheckpoints()) {
    FlushFileBuffers(receiving->file.get());
  }
}

bool FileTransferWorker::admit(Json message) {
  const std::scoped_lock lock(inboxMutex_);
  if (inbox_.size() >= kInboxLimit) return false;
  inbox_.push_back(std::move(message));
  inboxReady_.notify_one();
  return true;
}

void FileTransferWorker::withdraw() {
  {
    const std::scoped_lock lock(engine_.mutex());
    engine_.discard = true;
    engine_.canReceive = false;
    engine_.canSend = false;
    engine_.rootFolder().deactivate();
  }
  const std::scoped_lock lock(inboxMutex_);
  inbox_.clear();
}

void FileTransferWorker::pause(HANDLE timer) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kChunkPause;
  // The timer wakes this thread up to a millisecond late (the kernel's timer resolution); it is
  // set kTimerSlack early and the rest is waited out on the steady clock, so that the pace is the
  // protocol's 16 ms and not 17.
  const auto early = deadline - kTimerSlack;
  const auto ticks = [](Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>>(
               span)
        .count();
  };
  LARGE_INTEGER due{};
  due.QuadPart = -std::max<LONGLONG>(ticks(early - Clock::now()), 1);
  if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    const HANDLE events[] = {timer, stopped_.get()};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
  } else if (WaitForSingleObject(
                 stopped_.get(),
                 static_cast<DWORD>(std::max<LONGLONG>(ticks(early - Clock::now()), 0) / 10'000)) ==
             WAIT_OBJECT_0) {
    return;
  }
  while (Clock::now() < deadline) {
    if (WaitForSingleObject(stopped_.get(), 0) == WAIT_OBJECT_0) return;
    SwitchToThread();
  }
}

void FileTransferWorker::run_file_channel(std::stop_token stop) {
  // The condition variable's timed wait can overshoot by milliseconds; this timer does not.
  Handle timer(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS));
  if (!timer) timer.reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  while (true) {
    Json message;
    {
      std::unique_lock lock(inboxMutex_);
      inboxReady_.wait(lock, stop, [&] { return !inbox_.empty(); });
      if (stop.stop_requested()) return;
      message = std::move(inbox_.front());
      inbox_.pop_front();
    }
    std::vector<Json> replies = engine_.receive(message);
    // A new message does not cut the pause short; only a stop does.
    if (carries_chunk(replies)) pause(timer.get());
    if (stop.stop_requested()) return;
    if (!ignore_failure([&] { send_(std::move(replies)); })) engine_.closeFiles();
  }
}

}  // namespace pelmar
