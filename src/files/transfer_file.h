#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/handles.h"
#include "base/json.h"
#include "files/transfer_message.h"

// The file operations under the file-transfer messages.
namespace pelmar {

// An open file of a transfer. A partial file marked for deletion is deleted through its handle,
// never by name, so that nothing else of that name can be hit.
class TransferFile {
 public:
  TransferFile() = default;
  TransferFile(Handle handle, bool deleteOnClose, std::string partialName)
      : handle_(std::move(handle)),
        deleteOnClose_(deleteOnClose),
        partialName_(std::move(partialName)) {}
  TransferFile(TransferFile&&) noexcept = default;
  TransferFile& operator=(TransferFile&& other) noexcept;
  ~TransferFile() { close(); }

  HANDLE get() const { return handle_.get(); }
  explicit operator bool() const { return static_cast<bool>(handle_); }
  bool deleteOnClose() const { return deleteOnClose_; }
  void setDeleteOnClose(bool value) { deleteOnClose_ = value; }
  const std::string& partialName() const { return partialName_; }
  void clearPartialName() { partialName_.clear(); }
  void close();

 private:
  Handle handle_;
  bool deleteOnClose_ = false;
  std::string partialName_;
};

// A plain disk file with one link and no more than 10 GiB.
std::uint64_t transfer_file_size(HANDLE handle);
TransferFile open_source_file(const std::wstring& path);
std::wstring widen_transfer_text(std::string_view text);
void seek_transfer_file(HANDLE handle, std::uint64_t offset);
// Throws "File checkpoint unavailable (<last Windows error>)" when false.
void require_checkpoint(bool condition);
// Volume, file index and creation time: unchanged when the file is renamed on its volume.
std::string file_identity_text(HANDLE handle);

}  // namespace pelmar
