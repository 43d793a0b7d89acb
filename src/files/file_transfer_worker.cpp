#include "files/file_transfer_worker.h"

#include <pthread.h>

#include "base/error.h"

namespace pelmar {
namespace {

// One chunk per 16 ms: the pace that every viewer of this protocol expects.
constexpr std::chrono::nanoseconds kChunkPause{16'000'000};

bool carries_chunk(const std::vector<Json>& replies) {
  for (const Json& reply : replies)
    if (reply.contains("chunk")) return true;
  return false;
}

}  // namespace

FileTransferWorker::FileTransferWorker(const std::wstring& folder, bool read, bool write, Send send,
                                       const std::string& viewerKey,
                                       const std::wstring& journalFolder)
    : engine_(folder, viewerKey, journalFolder), send_(std::move(send)) {
  {
    const std::scoped_lock lock(engine_.mutex());
    engine_.canSend = read;
    engine_.canReceive = write;
  }
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FileTransferWorker::~FileTransferWorker() {
  engine_.stopping = true;
  worker_.request_stop();
  inboxReady_.notify_all();
  if (worker_.joinable()) {
    // A long read, write or hash fails at once instead of holding the peer thread.
    CancelSynchronousIo(pthread_gethandle(worker_.native_handle()));
    worker_.join();
  }
  if (engine_.discard) {
    engine_.closeFiles();
  } else if (TransferSlot* receiving = engine_.receiving(); receiving && engine_.keepsCheckpoints()) {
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

void FileTransferWorker::run(std::stop_token stop) {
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
    if (carries_chunk(replies)) {
      // A new message does not cut the pause short.
      std::unique_lock lock(inboxMutex_);
      const auto until = std::chrono::steady_clock::now() + kChunkPause;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        inboxReady_.wait_until(lock, stop, until, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (!ignore_failure([&] { send_(std::move(replies)); })) engine_.closeFiles();
  }
}

}  // namespace pelmar
