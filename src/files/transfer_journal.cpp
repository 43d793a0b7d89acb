/*
 * Keeps the progress of one transfer folder and peer in an encrypted file that survives a restart.
 * The constructor derives the file names from both, then takes a lock that lasts as long as the
 * object. Reading goes through open, which checks the file with parse; write also starts with
 * open, then seals the new state into a temporary file and renames it over the old one. Failed
 * checks throw, while a checkpoint that can no longer be decrypted is deleted and treated as
 * absent.
 */
#include "files/transfer_journal.h"

#include <shlobj.h>

#include <vector>

#include "base/crypto.h"
#include "base/dpapi.h"
#include "base/error.h"
#include "base/session_id.h"

namespace pelmar {
namespace {

// Applies to the plain JSON, both before sealing and after unsealing; the limit below applies to
// the sealed bytes on disk.
constexpr std::size_t kMaxCheckpointText = 16'384;
constexpr std::uint64_t kMaxCheckpointFile = 65'536;
// Declared by newer headers only.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr wchar_t kDescription[] = L"Pelmar transfer checkpoint";

std::wstring joined(const std::wstring& folder, std::wstring_view name) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path += name;
}

// A size of 0 passes, because a newly created lock file is empty. parse handles an empty
// checkpoint itself.
std::uint64_t checkpoint_file_size(HANDLE handle) {
  require_checkpoint(handle != nullptr && handle != INVALID_HANDLE_VALUE);
  require_checkpoint(GetFileType(handle) == FILE_TYPE_DISK);
  BY_HANDLE_FILE_INFORMATION info{};
  require_checkpoint(GetFileInformationByHandle(handle, &info) != 0);
  require_checkpoint(info.nNumberOfLinks == 1);
  require_checkpoint(
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0);
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  require_checkpoint(size <= kMaxCheckpointFile);
  return size;
}

void make_folder(const std::wstring& path) {
  // The same error is reported when a file has that name, so the path is then opened as a folder,
  // which throws if it is not one.
  if (!CreateDirectoryW(path.c_str(), nullptr))
    require_checkpoint(GetLastError() == ERROR_ALREADY_EXISTS);
  open_shared_root(path);
}

}  // namespace

bool rename_by_handle(HANDLE handle, const std::wstring& target, bool extended, DWORD flags) {
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  // The structure already includes one character of the name, so adding the full name leaves a
  // zero after it. FileNameLength counts bytes without that zero: 10 characters give 20.
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // Flags and ReplaceIfExists share the same storage, so just the one that fits the chosen
  // information class may be set.
  if (extended) {
    info->Flags = flags;
  } else {
    info->ReplaceIfExists = FALSE;
  }
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::copy(target.begin(), target.end(), info->FileName);
  return SetFileInformationByHandle(handle, extended ? kFileRenameInfoEx : FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// The order matters: the folder's identity is part of the key, and the key names the lock file. An
// object that exists therefore holds the lock for its pair.
TransferJournal::TransferJournal(const std::wstring& root, const std::string& peer,
                                 const std::wstring& folder)
    : folder_(folder), peer_(peer) {
  require_checkpoint(peer.size() == 64 &&
                     peer.find_first_not_of("0123456789abcdef") == std::string::npos);
  {
    const Handle transferFolder(
        CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    require_checkpoint(static_cast<bool>(transferFolder));
    rootIdentity_ = file_identity_text(transferFolder.get());
  }
  journalRoot_ = open_shared_root(folder);
  // Built from the identity of the folder and not its path, so a folder renamed on its volume
  // finds its checkpoint again. Hashing turns the pair into a file name of fixed length.
  const std::string keyText = rootIdentity_ + ":" + peer_;
  const std::string key = sha256_hex(bytes_of(keyText));
  const std::wstring wideKey(key.begin(), key.end());
  checkpointPath_ = joined(folder_, wideKey + L".dpapi");
  // Held without sharing: a second engine for the same pair fails here.
  lock_ = TransferFile(
      Handle(CreateFileW(joined(folder_, wideKey + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                         0, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
      false, {});
  require_checkpoint(static_cast<bool>(lock_));
  checkpoint_file_size(lock_.get());
}

std::optional<TransferFile> TransferJournal::open() {
  // DELETE access is asked for so that an unreadable checkpoint can be deleted through this
  // handle.
  TransferFile file(Handle(CreateFileW(checkpointPath_.c_str(), GENERIC_READ | DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
                    false, {});
  if (!file) {
    // Just a missing file counts as no checkpoint. Denied access or a sharing conflict throws, so
    // that existing progress is not mistaken for a fresh start.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
    require_checkpoint(false);
  }
  if (!parse(file.get())) {
    // Nobody can ever read it again; keeping it would fail every transfer of this pair.
    file.setDeleteOnClose(true);
    return std::nullopt;
  }
  return file;
}

std::optional<Json> TransferJournal::load() {
  std::optional<TransferFile> file = open();
  if (!file) return std::nullopt;
  seek_transfer_file(file->get(), 0);
  std::optional<Json> checkpoint = parse(file->get());
  // open has already parsed this file through the same handle, so finding nothing now is an error
  // and not an absent checkpoint.
  require_checkpoint(checkpoint.has_value());
  return checkpoint->at("state");
}

// The two kinds of failure must stay apart, because open deletes the file on nullopt. An empty
// file or one that cannot be decrypted gives nullopt; wrong size, version, pair or JSON throws and
// leaves the file in place.
std::optional<Json> TransferJournal::parse(HANDLE file) {
  const std::uint64_t size = checkpoint_file_size(file);
  if (size == 0) return std::nullopt;
  LARGE_INTEGER start{};
  require_checkpoint(SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0);
  Bytes sealed(static_cast<std::size_t>(size));
  DWORD read = 0;
  require_checkpoint(ReadFile(file, sealed.data(), static_cast<DWORD>(size), &read, nullptr) != 0 &&
                     read == size);
  std::optional<Bytes> plain = unprotect_data(sealed);
  if (!plain) return std::nullopt;
  // Clears the decrypted bytes on each way out, including the exceptions below.
  const WipeOnExit wipeLater(*plain);
  require_checkpoint(plain->size() <= kMaxCheckpointText);
  Json checkpoint =
      Json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  require_checkpoint(checkpoint.is_object());
  const Json* version = json_member(checkpoint, "version");
  require_checkpoint(version && version->is_number_integer() && *version == 1);
  // A checkpoint copied to the file name of another pair decrypts for the same user but is refused
  // here.
  require_checkpoint(checkpoint.at("peer") == Json(peer_) &&
                     checkpoint.at("root") == Json(rootIdentity_));
  // Throws when the member is missing, so load can rely on it.
  checkpoint.at("state");
  return checkpoint;
}

void TransferJournal::write(const Json& state) {
  // Reading the old checkpoint first deletes one that cannot be decrypted, which frees the name,
  // and throws on one that is damaged in another way before it could be overwritten.
  std::optional<TransferFile> existing = open();
  const bool replacing = existing.has_value();
  std::string text =
      dump_json({{"version", 1}, {"peer", peer_}, {"root", rootIdentity_}, {"state", state}});
  const WipeOnExit wipeText(text);
  require_checkpoint(text.size() <= kMaxCheckpointText);
  const std::optional<Bytes> sealed = protect_data(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kDescription);
  require_checkpoint(sealed.has_value());

  const std::wstring id = [] {
    const std::string id = new_session_id();
    return std::wstring(id.begin(), id.end());
  }();
  // Marked for deletion from the start, so an exception at a later step leaves no temporary file
  // behind.
  TransferFile temporary(
      Handle(CreateFileW(joined(folder_, id + L".new").c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                         CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
      true, {});
  require_checkpoint(static_cast<bool>(temporary));
  DWORD written = 0;
  require_checkpoint(WriteFile(temporary.get(), sealed->data(), static_cast<DWORD>(sealed->size()),
                               &written, nullptr) != 0 &&
                     written == sealed->size());
  // The contents must be on disk before the rename gives them the checkpoint's name.
  require_checkpoint(FlushFileBuffers(temporary.get()) != 0);
  // The old checkpoint is closed first: a file system without POSIX semantics refuses to replace
  // an open file, and the lock keeps everyone else away from it meanwhile.
  existing.reset();
  // Without an old checkpoint, replacing is not allowed: a file that has appeared under the name
  // meanwhile makes the rename fail.
  const DWORD flags =
      replacing ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS : 0;
  require_checkpoint(rename_by_handle(temporary.get(), checkpointPath_, true, flags));
  // The handle now refers to the checkpoint itself, so keeping the mark would delete what was just
  // saved.
  temporary.setDeleteOnClose(false);
}

std::wstring transfer_journal_folder() {
  wchar_t* found = nullptr;
  const HRESULT result =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &found);
  const std::wstring base = found ? found : L"";
  // The path is copied and its memory freed before the result is checked, so the exception leaks
  // nothing.
  CoTaskMemFree(found);
  if (FAILED(result))
    throw WindowsOperationError(static_cast<std::uint32_t>(result), "Transfer storage");
  // The lookup was told not to verify the folder, so it is opened here before anything is created
  // in it.
  open_shared_root(base);
  const std::wstring program = joined(base, L"PelmarWindows");
  make_folder(program);
  const std::wstring journals = joined(program, L"TransferJournals");
  make_folder(journals);
  return journals;
}

}  // namespace pelmar
