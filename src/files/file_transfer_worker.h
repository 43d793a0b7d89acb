#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/handles.h"
#include "files/file_transfer.h"

namespace pelmar {

// The file side of one host session: an engine in the receive folder, the messages waiting for it
// and the thread that feeds them to it. Made and destroyed on the peer thread.
class FileTransferWorker {
 public:
  using Send = std::function<void(std::vector<Json>)>;
  static constexpr std::size_t kInboxLimit = 4;

  // Throws when the folder is no shared root or the key cannot keep a journal.
  FileTransferWorker(const std::wstring& folder, bool read, bool write, Send send,
                     const std::string& viewerKey, const std::wstring& journalFolder = {});
  // Stops the thread. Unless discarding, an unfinished upload stays resumable.
  ~FileTransferWorker();

  WindowsFileTransfer& engine() { return engine_; }
  // False when the inbox already holds four messages.
  bool admit(Json message);
  // Withdraws the permissions for good: the transfer is abandoned.
  void withdraw();

 private:
  void run_file_channel(std::stop_token stop);
  // 16 ms, or until the worker stops.
  void pause(HANDLE timer);

  WindowsFileTransfer engine_;
  std::mutex inboxMutex_;
  std::condition_variable_any inboxReady_;
  std::deque<Json> inbox_;
  Send send_;
  Handle stopped_;
  std::jthread worker_;
};

}  // namespace pelmar
