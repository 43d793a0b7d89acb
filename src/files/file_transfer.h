#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "files/shared_root.h"
#include "files/transfer_file.h"
#include "files/transfer_journal.h"

namespace pelmar {

// One direction of a transfer: its manifest, its open file and how far it has come.
struct TransferSlot {
  Json manifest;
  TransferFile file;
  // Received so far, or the end of the last chunk sent.
  std::uint64_t position = 0;
};

// Moves one file at a time in either direction inside one transfer folder, never overwrites an
// existing file, and keeps a received file under a hidden partial name until its size and hash
// are verified. Passive: `receive` does all the work of one message and returns the replies.
// Driven by one thread at a time; other threads only set the flags, under `mutex()`.
class WindowsFileTransfer {
 public:
  // With a `peer` key the engine keeps checkpoints in `journalFolder`, or the default one.
  WindowsFileTransfer(std::wstring root, const std::string& peer,
                      const std::wstring& journalFolder);
  WindowsFileTransfer(const WindowsFileTransfer&) = delete;
  WindowsFileTransfer& operator=(const WindowsFileTransfer&) = delete;

  // Never throws: a message that cannot be accepted gets the one "failure" reply.
  std::vector<Json> receive(const Json& message);
  // For a viewer that uploads a file chosen by absolute path. Throws.
  Json prepareOffer(const std::wstring& path);
  Json sendOffer(const std::string& name, TransferFile file);
  // Abandons every transfer: the partial file and the checkpoint are deleted.
  void closeFiles();

  std::mutex& mutex() { return mutex_; }
  std::atomic<bool> canSend = false;
  std::atomic<bool> canReceive = false;
  std::atomic<bool> discard = false;
  std::atomic<bool> stopping = false;

  bool keepsCheckpoints() const { return journal_ != nullptr; }
  const std::wstring& root() const { return root_; }
  SharedRoot& rootFolder() { return rootFolder_; }
  // For the owner's shutdown.
  TransferSlot* receiving() { return receiving_ ? &*receiving_ : nullptr; }

 private:
  enum class Which { send, receive };

  std::vector<Json> handle(const std::string& kind, const Json& body);
  TransferFile openNamed(const std::string& name);
  std::string hashFile(HANDLE handle, Which which);
  TransferFile create_partial_file();
  void finalize_received_file(TransferSlot& slot);
  void recordState(const char* direction, const TransferSlot& slot);
  // `strict` for "resume": a checkpoint that no longer matches fails it.
  void restore(bool strict);
  void restoreFrom(const Json& state);
  // Deletes the partial file that the checkpoint names when it is still the one recorded.
  void discardCheckpointPartial();
  bool permitted(Which which) const { return which == Which::send ? canSend : canReceive; }

  std::wstring root_;
  SharedRoot rootFolder_;
  std::optional<TransferSlot> receiving_;
  std::optional<TransferSlot> sending_;
  std::optional<Json> completed_;
  std::unique_ptr<TransferJournal> journal_;
  bool restored_ = false;
  std::mutex mutex_;
};

}  // namespace pelmar
