#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/json.h"

namespace pelmar {

// A file or folder below a shared root, held open with every folder on the way to it.
struct OpenedItem {
  std::vector<Handle> parents;
  Handle handle;
  BY_HANDLE_FILE_INFORMATION information{};
  std::wstring path;
};

// One page of a folder's entries, sorted by the bytes of their names.
struct FolderListing {
  Json entries = Json::array();
  std::optional<std::uint32_t> nextPage;
};

// A folder that viewers may reach, and nothing outside it. Every folder from the drive root down
// to it is held open without delete sharing, so none of them can be moved or deleted meanwhile.
// One worker thread uses it; any thread may deactivate it.
class SharedRoot {
 public:
  SharedRoot() = default;
  SharedRoot(const SharedRoot&) = delete;
  SharedRoot& operator=(const SharedRoot&) = delete;
  SharedRoot(SharedRoot&&) noexcept;
  SharedRoot& operator=(SharedRoot&&) noexcept;

  const std::wstring& path() const { return path_; }
  // The identity stored when the root was opened.
  const std::string& storedIdentity() const { return identity_; }
  // Computed afresh from the open handles.
  std::string identity() const;
  // Throws unless active and still the same folder (and, when given, the expected one).
  void verify(const std::optional<std::string>& expected) const;

  bool isActive() const { return active_.load(); }
  // For good: every later request fails.
  void deactivate() { active_.store(false); }

  // `relative` follows split_shared_path. The empty path names the root, for a folder only.
  OpenedItem openItem(std::string_view relative, bool isFolder, bool forReading) const;
  FolderListing listFolder(std::string_view relative, std::uint32_t page,
                           const std::optional<std::string>& expected) const;
  // At most 262,144 bytes of a file whose revision is still `revision`.
  std::string readRange(std::string_view relative, const std::string& revision,
                        std::uint64_t offset, std::uint32_t count,
                        const std::optional<std::string>& expected) const;
  // The same into `bytes`, whose memory is kept: a reader of range after range reuses it rather
  // than have fresh pages mapped for every range.
  void readRange(std::string_view relative, const std::string& revision, std::uint64_t offset,
                 std::uint32_t count, const std::optional<std::string>& expected,
                 std::string& bytes) const;

 private:
  friend SharedRoot open_shared_root(std::wstring path);
  friend std::wstring real_folder_path(const std::wstring& path);
  HANDLE identityHandle() const;

  std::wstring path_;
  Handle volumeRoot_;
  std::string identity_;
  std::atomic<bool> active_ = false;
  std::vector<Handle> chain_;
};

// Throws unless the path is an absolute folder on a local fixed disk, reached without links.
SharedRoot open_shared_root(std::wstring path);

// Opens one path with the tests that every component passes. `depth` goes into the failure.
Handle open_checked_handle(const std::wstring& path, bool isFolder, bool forReading, bool traverse,
                           std::uint32_t depth);

// The folder's real location, with links resolved, tested to be a shareable local folder.
std::wstring real_folder_path(const std::wstring& path);

// Names what was opened; see docs/files.md.
std::string item_revision(const BY_HANDLE_FILE_INFORMATION& information);
std::string item_identity(const BY_HANDLE_FILE_INFORMATION& information);
std::string root_identity(const BY_HANDLE_FILE_INFORMATION& information);

// The long name of what the handle opened: a short alias is expanded. Empty when unreadable.
std::wstring long_name_of(HANDLE handle);

}  // namespace pelmar
