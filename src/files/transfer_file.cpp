/*
 * Opens, checks and closes the files that transfers work with. open_source_file checks a file
 * through transfer_file_size before handing it out, and TransferFile carries the handle together
 * with the decision whether the file is deleted at the end. Failures go through require_transfer
 * or require_checkpoint, which throw different messages.
 */
#include "files/transfer_file.h"

#include <stdexcept>

#include "base/unicode.h"

namespace pelmar {

// Closes its own file first, so that a partial file marked for deletion is still deleted when
// another takes its place.
TransferFile& TransferFile::operator=(TransferFile&& other) noexcept {
  close();
  handle_ = std::move(other.handle_);
  deleteOnClose_ = other.deleteOnClose_;
  partialName_ = std::move(other.partialName_);
  return *this;
}

void TransferFile::close() {
  if (handle_ && deleteOnClose_) {
    // The mark must be set while the handle is open, and the handle needs DELETE access. The file
    // goes away once its last handle is closed.
    FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
    SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &disposition,
                               sizeof disposition);
  }
  handle_.reset();
}

void require_checkpoint(bool condition) {
  if (!condition)
    throw std::runtime_error("File checkpoint unavailable (" + std::to_string(GetLastError()) +
                             ")");
}

std::uint64_t transfer_file_size(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  require_transfer(GetFileInformationByHandle(handle, &info) != 0);
  require_transfer(GetFileType(handle) == FILE_TYPE_DISK);
  // Links are opened as themselves, not followed, so this is where they are refused.
  require_transfer(
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0);
  require_transfer(info.nNumberOfLinks == 1);
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  require_transfer(size <= kMaxTransferBytes);
  return size;
}

TransferFile open_source_file(const std::wstring& path) {
  // Read sharing only: nobody may write to the file while it is being sent.
  TransferFile file(Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
                    false, {});
  // Nothing is returned until the size and type checks on this same handle have passed.
  require_transfer(static_cast<bool>(file));
  transfer_file_size(file.get());
  return file;
}

std::wstring widen_transfer_text(std::string_view text) {
  std::wstring wide = utf8_to_wide_or_empty(text);
  // Empty text is refused too, so callers never receive an empty string.
  require_transfer(!wide.empty());
  return wide;
}

void seek_transfer_file(HANDLE handle, std::uint64_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  require_transfer(SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) != 0);
}

std::string file_identity_text(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  require_checkpoint(GetFileInformationByHandle(handle, &info) != 0);
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow) + ":" +
         std::to_string(info.ftCreationTime.dwHighDateTime) + ":" +
         std::to_string(info.ftCreationTime.dwLowDateTime);
}

}  // namespace pelmar
