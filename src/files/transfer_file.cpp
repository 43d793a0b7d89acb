#include "files/transfer_file.h"

#include <stdexcept>

#include "base/unicode.h"
#include "files/shared_path.h"

namespace pelmar {

TransferFile& TransferFile::operator=(TransferFile&& other) noexcept {
  close();
  handle_ = std::move(other.handle_);
  deleteOnClose_ = other.deleteOnClose_;
  partialName_ = std::move(other.partialName_);
  return *this;
}

void TransferFile::close() {
  if (handle_ && deleteOnClose_) {
    FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
    SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &disposition,
                               sizeof disposition);
  }
  handle_.reset();
}

void require_transfer(bool condition) {
  if (!condition) throw std::runtime_error("File transfer validation failed");
}

void require_checkpoint(bool condition) {
  if (!condition)
    throw std::runtime_error("File checkpoint unavailable (" + std::to_string(GetLastError()) +
                             ")");
}

std::string parse_transfer_id(const Json& value) {
  require_transfer(value.is_string());
  const std::string& id = value.get_ref<const std::string&>();
  require_transfer(id.size() == 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    require_transfer(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0);
  }
  return id;
}

std::string parse_transfer_name(const Json& value) {
  require_transfer(value.is_string());
  const std::string& name = value.get_ref<const std::string&>();
  require_transfer(name.size() <= kMaxTransferNameBytes);
  require_transfer(split_shared_path(name).size() == 1);
  return name;
}

std::uint64_t parse_transfer_size(const Json& value) {
  require_transfer(value.is_number_integer());
  if (value.is_number_unsigned()) {
    const auto size = value.get<std::uint64_t>();
    require_transfer(size <= kMaxTransferBytes);
    return size;
  }
  const auto size = value.get<std::int64_t>();
  require_transfer(size >= 0 && static_cast<std::uint64_t>(size) <= kMaxTransferBytes);
  return static_cast<std::uint64_t>(size);
}

Json validate_file_offer(const Json& value) {
  require_transfer(value.is_object());
  const Json& hash = value.at("sha256");
  require_transfer(hash.is_string());
  std::string sha256 = hash.get<std::string>();
  require_transfer(sha256.size() == 64 &&
                   sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
  for (char& c : sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {{"id", parse_transfer_id(value.at("id"))},
          {"name", parse_transfer_name(value.at("name"))},
          {"size", parse_transfer_size(value.at("size"))},
          {"sha256", sha256}};
}

std::uint64_t transfer_file_size(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  require_transfer(GetFileInformationByHandle(handle, &info) != 0);
  require_transfer(GetFileType(handle) == FILE_TYPE_DISK);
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
  require_transfer(static_cast<bool>(file));
  transfer_file_size(file.get());
  return file;
}

std::wstring widen_transfer_text(std::string_view text) {
  std::wstring wide = utf8_to_wide_or_empty(text);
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
