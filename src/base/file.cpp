#include "base/file.h"

#include <algorithm>

#include "base/check.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxBytesPerCall = 1 << 20;

Handle open_file(const Path& path, DWORD access, DWORD sharing, DWORD disposition) {
  Handle file(CreateFileW(path.c_str(), access, sharing, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw_last_error("Open file");
  return file;
}

std::uint64_t size_of(const Handle& file) {
  LARGE_INTEGER size;
  check(GetFileSizeEx(file.get(), &size), "Read file size");
  return size.QuadPart;
}

}  // namespace

Handle create_file(const Path& path) {
  return open_file(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
}

void write_all(const Handle& file, ByteSpan contents) {
  while (!contents.empty()) {
    const auto wanted = static_cast<DWORD>(std::min(contents.size(), kMaxBytesPerCall));
    DWORD written = 0;
    check(WriteFile(file.get(), contents.data(), wanted, &written, nullptr), "Write file");
    if (written == 0) throw WindowsOperationError(ERROR_WRITE_FAULT, "Write file");
    contents = contents.subspan(written);
  }
}

Bytes read_all(const Handle& file, std::size_t maxBytes) {
  const std::uint64_t size = size_of(file);
  if (size > maxBytes) throw WindowsOperationError(ERROR_FILE_TOO_LARGE, "Read file");
  Bytes contents(size);
  std::size_t filled = 0;
  while (filled < contents.size()) {
    const auto wanted = static_cast<DWORD>(std::min(contents.size() - filled, kMaxBytesPerCall));
    DWORD read = 0;
    check(ReadFile(file.get(), contents.data() + filled, wanted, &read, nullptr), "Read file");
    if (read == 0) break;
    filled += read;
  }
  contents.resize(filled);
  return contents;
}

Bytes read_file(const Path& path, std::size_t maxBytes) {
  return read_all(open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), maxBytes);
}

void replace_file(const Path& target, ByteSpan contents, std::wstring_view suffix) {
  const Path temporary = with_suffix(target, suffix);
  ScopeExit discard([&] { DeleteFileW(temporary.c_str()); });
  {
    const Handle file = create_file(temporary);
    write_all(file, contents);
    // Without the flush a power cut can leave the new name on an empty file.
    check(FlushFileBuffers(file.get()), "Flush file");
  }
  check(MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING), "Replace file");
  discard.dismiss();
}

void append_to_log(const Path& path, std::string_view text, std::uint64_t restartAtBytes) {
  // Several of Pelmar's processes write the same logs, and the user may be reading one.
  constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  std::filesystem::create_directories(path.parent_path());
  const Handle file =
      open_file(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kSharing, OPEN_ALWAYS);
  if (size_of(file) >= restartAtBytes) open_file(path, GENERIC_WRITE, kSharing, TRUNCATE_EXISTING);
  write_all(file, bytes_of(text));
}

}  // namespace pelmar
