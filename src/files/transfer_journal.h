#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "files/shared_root.h"
#include "files/transfer_file.h"

namespace pelmar {

// Renames an open file to a full path through its handle. `flags` are those of the extended
// rename; without `extended` the plain rename that never replaces anything is used.
bool rename_by_handle(HANDLE handle, const std::wstring& target, bool extended, DWORD flags);

// The one checkpoint of a transfer folder and viewer key, protected for this Windows user, and the
// lock that keeps a second engine off the same pair. Used by the thread of its engine only.
class TransferJournal {
 public:
  // `peer` is 64 lower-case hexadecimal digits.
  TransferJournal(const std::wstring& root, const std::string& peer, const std::wstring& folder);

  // None when there is no checkpoint. An empty or undecryptable one is discarded; any other
  // that cannot be read fails.
  std::optional<TransferFile> open();
  // The "state" of the checkpoint, if any.
  std::optional<Json> load();
  // Replaces the checkpoint, so that a reader sees the old one or the new one, never a part.
  void write(const Json& state);

  const std::wstring& checkpointPath() const { return checkpointPath_; }

 private:
  // nullopt for a checkpoint that no one can ever read again.
  std::optional<Json> parse(HANDLE file);

  std::wstring folder_;
  std::wstring checkpointPath_;
  SharedRoot journalRoot_;
  TransferFile lock_;
  std::string peer_;
  std::string rootIdentity_;
};

// %LocalAppData%\PelmarWindows\TransferJournals, created when missing.
std::wstring transfer_journal_folder();

}  // namespace pelmar
