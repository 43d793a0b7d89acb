/*
 * Opens a folder on a local fixed disk as a root and serves listings and byte ranges from below
 * it, refusing links on the way. open_shared_root walks down from the drive, keeps the handles and
 * stores an identity hash; openItem then applies similar checks to the components of a request.
 * listFolder and readRange call verify before and after their work, so a root that is deactivated
 * midway fails the request. A revision ties a range to the file state that a listing reported.
 * real_folder_path resolves links first and returns a path that open_shared_root has accepted.
 */
#include "files/shared_root.h"

#include <algorithm>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/setup_error.h"
#include "base/unicode.h"
#include "files/shared_path.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxRootUnits = 30'000;
// On a folder, FILE_EXECUTE is the right to pass through it and FILE_READ_DATA the right to list
// it, so a parent folder can be held without permission to list it.
constexpr DWORD kTraverseAccess = FILE_READ_ATTRIBUTES | FILE_EXECUTE;
constexpr DWORD kListAccess = FILE_READ_ATTRIBUTES | FILE_READ_DATA;
// CreateFileW opens a folder only with backup semantics. The second flag opens a link itself
// rather than its target; without it check_opened would never see the reparse attribute.
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr std::uint32_t kEntriesPerPage = 100;
constexpr std::uint32_t kLastPage = 100;
constexpr std::size_t kMaxNamesInFolder = 10'000;
constexpr std::uint32_t kMaxRangeBytes = 262'144;
constexpr DWORD kFinalPathUnits = 32'768;
// Seconds from 1601-01-01 to 2001-01-01.
constexpr double kSecondsTo2001 = 12'622'780'800.0;

constexpr const char* kNoAccess =
    "이 파일에 접근할 수 없어요. Windows에서 위치와 접근 권한을 확인하세요.";
constexpr const char* kNoInformation = "파일 정보를 읽을 수 없어요.";
constexpr const char* kLinked = "연결된 경로나 특수 파일은 열 수 없어요.";
constexpr const char* kKindChanged = "파일 형식이 변경됐어요.";
constexpr const char* kHardLinked = "다른 위치와 연결된 파일은 열 수 없어요.";
constexpr const char* kRevoked = "Windows의 파일 보기 권한이 해제됐어요.";
constexpr const char* kChooseAgain = "공유 폴더를 다시 선택해 주세요.";

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4,294,967,301.
std::uint64_t join(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }
std::uint64_t time_of(const FILETIME& time) {
  return join(time.dwHighDateTime, time.dwLowDateTime);
}
bool is_directory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Two handles to the same file give the same key whatever path opened them. A file system may
// reuse an index after a deletion, so the revision and identity strings add the creation time.
std::string file_key(const BY_HANDLE_FILE_INFORMATION& info) {
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

[[noreturn]] void fail_setup(SetupStage stage, SetupReason reason, std::uint32_t code,
                             std::uint32_t depth, const char* message) {
  throw SetupError({stage, reason, code, depth}, message);
}

// The checks that follow every open of a path component.
BY_HANDLE_FILE_INFORMATION check_opened(const Handle& handle, std::uint32_t depth) {
  // The code read here is still that of the caller's open, so nothing that changes the last error
  // may come between the two.
  if (!handle)
    fail_setup(SetupStage::openFolder, SetupReason::system, GetLastError(), depth, kNoAccess);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    fail_setup(SetupStage::folderInfo, SetupReason::system, GetLastError(), depth, kNoInformation);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    fail_setup(SetupStage::openFolder, SetupReason::linkedPath, 0, depth, kLinked);
  // Pipes and character devices can be opened by a path too; they stop here.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) throw std::runtime_error(kLinked);
  return info;
}

// Opens only what exists and does not throw: a failure comes back as an empty handle, which
// check_opened reports.
Handle create(const std::wstring& path, DWORD access, DWORD share) {
  return Handle(
      CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
}

bool is_drive_letter(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}
bool is_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// The drive letter, the colon and the separators after them; throws for any other form.
std::wstring local_root_prefix(const std::wstring& path, SetupStage stage, const char* notLocal) {
  // "C:" and "C:folder" depend on the current folder of that drive, so a separator must follow the
  // colon.
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == L':') {
    if (path.size() < 3 || !is_separator(path[2])) throw std::runtime_error(kChooseAgain);
  } else if (path.size() < 3 || !is_separator(path[0]) || !is_separator(path[1])) {
    throw std::runtime_error(kChooseAgain);
  } else {
    // A UNC share or a device path: it has a root, but not on a local disk.
    fail_setup(stage, SetupReason::unsupportedDrive, 0, 0, notLocal);
  }
  std::size_t end = 2;
  while (end < path.size() && is_separator(path[end])) ++end;
  std::wstring prefix = path.substr(0, end);
  // Removable, optical and network drives fail here, including a network share mapped to a letter.
  if (GetDriveTypeW(prefix.c_str()) != DRIVE_FIXED)
    fail_setup(stage, SetupReason::unsupportedDrive, 0, 0, notLocal);
  return prefix;
}

// Runs of separators and a trailing one leave no empty parts: "Data//Photos/" gives "Data" and
// "Photos". A bare drive root gives an empty list.
std::vector<std::wstring> components_after(const std::wstring& path, std::size_t start) {
  std::vector<std::wstring> parts;
  std::size_t at = start;
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end;
  }
  return parts;
}

std::wstring widen_path_text(std::string_view text) {
  std::wstring wide = utf8_to_wide_or_empty(text);
  if (wide.empty()) throw std::runtime_error("파일 경로가 올바르지 않아요.");
  return wide;
}

std::optional<std::string> narrow_strictly(std::wstring_view text) {
  std::string narrow = wide_to_utf8_or_empty(text);
  if (narrow.empty() && !text.empty()) return std::nullopt;
  return narrow;
}

// The drive prefix already ends in a separator, so only deeper levels get one added.
std::wstring joined(std::wstring base, std::wstring_view name) {
  if (!base.empty() && !is_separator(base.back())) base += L'\\';
  base += name;
  return base;
}

}  // namespace

// Changes when the size, the write time or the file behind the path changes. It is compared as a
// whole string, so the order and format of its fields must be the same wherever a revision is
// made.
std::string item_revision(const BY_HANDLE_FILE_INFORMATION& info) {
  return file_key(info) + ":" + std::to_string(join(info.nFileSizeHigh, info.nFileSizeLow)) + ":" +
         std::to_string(time_of(info.ftLastWriteTime)) + ":" +
         std::to_string(time_of(info.ftCreationTime));
}

// Leaves out size and write time, so an edit in place keeps the identity while the revision moves
// on. The leading label is part of the hash: changing it changes the identity of every item, and
// it keeps an item's hash apart from the root's for the same folder.
std::string item_identity(const BY_HANDLE_FILE_INFORMATION& info) {
  return sha256_hex(bytes_of("pelmar.windows.media.item.v1\n" + file_key(info) + ":" +
                             std::to_string(time_of(info.ftCreationTime)) + ":" +
                             (is_directory(info) ? "directory" : "file")));
}

std::string root_identity(const BY_HANDLE_FILE_INFORMATION& info) {
  return sha256_hex(bytes_of("pelmar.windows.media.root.v1\n" + file_key(info) + ":" +
                             std::to_string(time_of(info.ftCreationTime))));
}

std::wstring long_name_of(HANDLE handle) {
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  // Most paths fit the first buffer; a longer one is told its size and asked again.
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), MAX_PATH + 1, kFlags);
  // On success the length excludes the terminating null; a buffer that is too small returns the
  // size needed instead. A path of 300 units answers 301 at first, and the second call gets 302.
  if (length > MAX_PATH && length < kFinalPathUnits) {
    // Room for the terminating null too, which not every implementation counts.
    buffer.assign(length + 1, L'\0');
    length = GetFinalPathNameByHandleW(handle, buffer.data(), length + 1, kFlags);
    // The path grew between the two calls, so the buffer holds no usable name.
    if (length >= buffer.size()) return {};
  }
  if (length == 0 || length >= kFinalPathUnits) return {};
  buffer.resize(length);
  const std::size_t slash = buffer.find_last_of(L"\\/");
  return slash == std::wstring::npos ? buffer : buffer.substr(slash + 1);
}

Handle open_checked_handle(const std::wstring& path, bool isFolder, bool forReading, bool traverse,
                           std::uint32_t depth) {
  const DWORD access = forReading ? GENERIC_READ : traverse ? kTraverseAccess : kListAccess;
  // A reader shares only reading: the open fails while another handle has write access, and later
  // writers are kept out until this handle closes. Neither mode shares deletion.
  const DWORD share = forReading ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle handle = create(path, access, share);
  // A folder may grant listing but not passing through, so a denied traverse open is tried once
  // more as a listing. Other errors go straight to check_opened with their code intact.
  if (!handle && traverse && GetLastError() == ERROR_ACCESS_DENIED)
    handle = create(path, kListAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
  const BY_HANDLE_FILE_INFORMATION info = check_opened(handle, depth);
  if (is_directory(info) != isFolder) throw std::runtime_error(kKindChanged);
  // A file with a second name may also be reachable from outside the root, which no check of the
  // path can reveal.
  if (!isFolder && info.nNumberOfLinks != 1) throw std::runtime_error(kHardLinked);
  return handle;
}

SharedRoot::SharedRoot(SharedRoot&& other) noexcept { *this = std::move(other); }

SharedRoot& SharedRoot::operator=(SharedRoot&& other) noexcept {
  path_ = std::move(other.path_);
  volumeRoot_ = std::move(other.volumeRoot_);
  identity_ = std::move(other.identity_);
  // An atomic cannot be moved, hence the written-out operator. The exchange leaves the source
  // inactive, so requests to it fail rather than run on handles it no longer has.
  active_.store(other.active_.exchange(false));
  chain_ = std::move(other.chain_);
  return *this;
}

SharedRoot open_shared_root(std::wstring path) {
  if (path.size() >= kMaxRootUnits) throw std::runtime_error(kChooseAgain);
  const std::wstring prefix = local_root_prefix(
      path, SetupStage::openFolder, "이 PC의 로컬 디스크에서 공유 폴더를 선택해 주세요.");

  SharedRoot root;
  root.path_ = std::move(path);
  const std::vector<std::wstring> parts = components_after(root.path_, prefix.size());
  // If the drive root is itself the shared folder, it must be listable and identityHandle returns
  // this handle; otherwise passing through it is enough.
  root.volumeRoot_ = open_checked_handle(prefix, true, false, !parts.empty(), 0);

  std::wstring accumulated = prefix;
  std::uint32_t depth = 0;
  // For "C:/Data/Photos" this opens "C:/Data" at depth 1 and "C:/Data/Photos" at depth 2. The
  // parents stay held while the next level opens, so the part already checked cannot be swapped.
  // An exception drops root and releases the handles taken so far.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == L"." || parts[i] == L"..")
      throw std::runtime_error("공유 폴더 경로가 올바르지 않아요.");
    accumulated = joined(accumulated, parts[i]);
    ++depth;
    const bool isShared = i + 1 == parts.size();
    // No delete sharing: nobody can move or delete a folder of the chain while it is held.
    Handle handle = create(accumulated, isShared ? kListAccess : kTraverseAccess,
                           FILE_SHARE_READ | FILE_SHARE_WRITE);
    // The shared folder was already opened for listing, so only its parents have this second try.
    if (!handle && !isShared && GetLastError() == ERROR_ACCESS_DENIED)
      handle = create(accumulated, kListAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
    const BY_HANDLE_FILE_INFORMATION info = check_opened(handle, depth);
    if (!is_directory(info)) throw std::runtime_error(kKindChanged);
    root.chain_.push_back(std::move(handle));
  }
  // Needs the complete chain, since the identity comes from its last handle. The root becomes
  // active only afterwards, and until then verify and openItem refuse it.
  root.identity_ = root.identity();
  root.active_.store(true);
  return root;
}

HANDLE SharedRoot::identityHandle() const {
  return chain_.empty() ? volumeRoot_.get() : chain_.back().get();
}

std::string SharedRoot::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE handle = identityHandle();
  // Masking both bits and comparing with the directory bit alone demands a folder that is not a
  // link, in one test.
  if (!GetFileInformationByHandle(handle, &info) || GetFileType(handle) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
          FILE_ATTRIBUTE_DIRECTORY) {
    throw std::runtime_error("공유 폴더의 신원을 확인하지 못했어요.");
  }
  return root_identity(info);
}

void SharedRoot::verify(const std::optional<std::string>& expected) const {
  if (!isActive()) throw std::runtime_error(kRevoked);
  const std::string now = identity();
  if (now != identity_ || (expected && *expected != now))
    throw std::runtime_error("공유 폴더가 변경됐어요. 저장된 위치에 다시 연결할 수 없어요.");
  // Another thread may deactivate the root while the identity is being computed, so the flag is
  // read again before success.
  if (!isActive()) throw std::runtime_error(kRevoked);
}

OpenedItem SharedRoot::openItem(std::string_view relative, bool isFolder, bool forReading) const {
  if (!isActive()) throw std::runtime_error(kRevoked);
  const std::vector<std::string> components = split_shared_path(relative);
  if (components.empty() && !isFolder) throw std::runtime_error("파일을 선택해 주세요.");

  OpenedItem item;
  item.path = path_;
  // For "a/b.txt", "a" must be a folder and goes to parents, while "b.txt" becomes the item's
  // handle. Holding the parents keeps the longer path from being redirected before the next open.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::wstring name = widen_path_text(components[i]);
    item.path = joined(item.path, name);
    const bool last = i + 1 == components.size();
    const bool mustBeFolder = !last || isFolder;
    const bool reading = last && forReading;
    Handle handle = reading ? create(item.path, GENERIC_READ, FILE_SHARE_READ)
                            : create(item.path, kListAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
    const BY_HANDLE_FILE_INFORMATION info = check_opened(handle, 0);
    if (is_directory(info) != mustBeFolder) throw std::runtime_error(kKindChanged);
    if (!mustBeFolder && info.nNumberOfLinks != 1) throw std::runtime_error(kHardLinked);
    // A short alias (SSH~1) reaches a name that the grammar refuses (.ssh): judge the real name.
    const std::optional<std::string> longName = narrow_strictly(long_name_of(handle.get()));
    // long_name_of returns an empty string when it cannot read the name, and is_shared_name
    // refuses that too.
    if (!longName || !is_shared_name(*longName))
      throw std::runtime_error("허용되지 않은 파일 경로예요.");
    if (last) {
      item.handle = std::move(handle);
      item.information = info;
    } else {
      item.parents.push_back(std::move(handle));
    }
  }
  // The information of the last component was read as it was opened.
  if (components.empty()) {
    // The empty path reopens the root by its path; the chain still held makes that the same
    // folder. open_checked_handle does not pass on the information it read, so it is queried
    // again.
    item.handle = open_checked_handle(path_, true, false, false, 0);
    if (!GetFileInformationByHandle(item.handle.get(), &item.information))
      throw std::runtime_error(kNoInformation);
  }
  return item;
}

FolderListing SharedRoot::listFolder(std::string_view relative, std::uint32_t page,
                                     const std::optional<std::string>& expected) const {
  verify(expected);
  // Pages count from 0. At 100 entries a page, the 10,000 names allowed fill pages 0 to 99, so
  // nextPage stays within the limit.
  if (page > kLastPage) throw std::runtime_error("폴더 페이지가 올바르지 않아요.");
  const OpenedItem folder = openItem(relative, true, false);

  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const FindHandle find(FindFirstFileW(joined(folder.path, L"*").c_str(), &found));
  if (!find) {
    // An empty drive root has not even a "." entry, so finding no match means an empty listing.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) throw std::runtime_error("폴더를 읽을 수 없어요.");
    verify(expected);
    return {};
  }
  do {
    constexpr DWORD kHidden =
        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN;
    // In a do-while loop, continue jumps to the condition, so the search still advances.
    if (found.dwFileAttributes & kHidden) continue;
    const std::optional<std::string> name = narrow_strictly(found.cFileName);
    // The "." and ".." entries drop out here, because the grammar refuses a leading dot.
    if (!name || !is_shared_name(*name)) continue;
    names.push_back(*name);
    if (names.size() > kMaxNamesInFolder)
      throw std::runtime_error("한 폴더에 파일이 너무 많아요. 하위 폴더를 선택해 주세요.");
  } while (FindNextFileW(find.get(), &found));
  // FindNextFileW returns false both at the end and on an error; only the code tells them apart.
  // Without this test a broken search would pass for a complete listing.
  if (GetLastError() != ERROR_NO_MORE_FILES)
    throw std::runtime_error("폴더를 끝까지 읽지 못했어요.");

  // std::string compares as unsigned bytes.
  std::ranges::sort(names);
  FolderListing listing;
  const std::size_t first = std::size_t{page} * kEntriesPerPage;
  // A page beyond the last name makes end smaller than first, so the loop does not run and the
  // page is empty.
  const std::size_t end = std::min(first + kEntriesPerPage, names.size());
  for (std::size_t i = first; i < end; ++i) {
    // Stands outside the try block, so a deactivated root ends the listing instead of counting as
    // one more entry to leave out.
    if (!isActive()) throw std::runtime_error("파일 보기 권한이 해제됐어요.");
    try {
      const std::string path = relative.empty() ? names[i] : std::string(relative) + "/" + names[i];
      const DWORD attributes =
          GetFileAttributesW(joined(folder.path, widen_path_text(names[i])).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      // The attributes only say which kind to expect. If the entry changes kind before it is
      // opened, openItem throws and the entry is left out.
      const OpenedItem entry = openItem(path, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, false);
      const BY_HANDLE_FILE_INFORMATION& info = entry.information;
      if (static_cast<std::int32_t>(info.nFileSizeHigh) < 0) continue;
      const bool directory = is_directory(info);
      // File times count units of 100 nanoseconds from 1601. A value of 126,227,808,000,000,000
      // divides to 12,622,780,800 seconds, and the subtraction makes it 0, the start of 2001.
      listing.entries.push_back(
          {{"path", path},
           {"name", names[i]},
           {"directory", directory},
           {"size", directory ? 0 : join(info.nFileSizeHigh, info.nFileSizeLow)},
           {"revision", item_revision(info)},
           {"windowsItemIdentity", item_identity(info)},
           {"modifiedAt",
            static_cast<double>(time_of(info.ftLastWriteTime)) / 10'000'000.0 - kSecondsTo2001}});
    } catch (const std::exception&) {
      // An entry that cannot be reached the way a request would reach it is left out.
    }
  }
  verify(expected);
  // Counts names, not the entries that survived, so a page can hold fewer than 100 entries and
  // still have a successor. With 250 names, page 1 names page 2 as next, and page 2 names none.
  if (first + kEntriesPerPage < names.size()) listing.nextPage = page + 1;
  return listing;
}

std::string SharedRoot::readRange(std::string_view relative, const std::string& revision,
                                  std::uint64_t offset, std::uint32_t count,
                                  const std::optional<std::string>& expected) const {
  std::string bytes;
  readRange(relative, revision, offset, count, expected, bytes);
  return bytes;
}

void SharedRoot::readRange(std::string_view relative, const std::string& revision,
                           std::uint64_t offset, std::uint32_t count,
                           const std::optional<std::string>& expected, std::string& bytes) const {
  // Emptied before the checks, so an early failure leaves no bytes of the previous range. A
  // failure after the read can leave data behind; the contents count only when the call returns
  // normally.
  bytes.clear();
  verify(expected);
  constexpr const char* kBadRange = "파일의 요청 구간이 올바르지 않아요.";
  if (static_cast<std::int64_t>(offset) < 0 || count == 0 || count > kMaxRangeBytes)
    throw std::runtime_error(kBadRange);
  const OpenedItem file = openItem(relative, false, true);
  if (item_revision(file.information) != revision)
    throw std::runtime_error("파일이 변경됐어요. 목록을 새로고침해 주세요.");
  const std::uint64_t size = join(file.information.nFileSizeHigh, file.information.nFileSizeLow);
  if (size < offset) throw std::runtime_error(kBadRange);
  // With a size of 1,000 and an offset of 900, a request for 4,096 bytes yields 100. An offset
  // equal to the size yields 0 bytes and succeeds. The test above keeps the subtraction from
  // wrapping.
  const auto wanted = static_cast<DWORD>(std::min<std::uint64_t>(count, size - offset));

  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file.handle.get(), position, nullptr, FILE_BEGIN))
    throw std::runtime_error("파일 위치로 이동할 수 없어요.");
  bytes.resize(wanted);
  DWORD read = 0;
  if (wanted > 0 &&
      (!ReadFile(file.handle.get(), bytes.data(), wanted, &read, nullptr) || read != wanted))
    throw std::runtime_error("파일을 읽지 못했어요.");

  BY_HANDLE_FILE_INFORMATION after{};
  try {
    verify(expected);
  } catch (const std::exception&) {
    // Replaces the text from verify, so a change during the read is reported the same way whether
    // the root or the file caused it.
    throw std::runtime_error("파일 또는 접근 권한이 변경됐어요.");
  }
  if (!isActive() || !GetFileInformationByHandle(file.handle.get(), &after) ||
      item_revision(after) != revision) {
    throw std::runtime_error("파일 또는 접근 권한이 변경됐어요.");
  }
}

std::wstring real_folder_path(const std::wstring& path) {
  // Comes before local_root_prefix so that a path without a drive letter gets a setup error with a
  // stage and reason, not the plain exception thrown there.
  if (!(path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2]))) {
    fail_setup(SetupStage::resolveFolder, SetupReason::unsupportedDrive, 0, 0,
               "이 PC의 로컬 폴더를 선택하세요.");
  }
  // Called only for its drive test; the prefix is not used. open_shared_root repeats the test on
  // the resolved path, since a link may lead to another drive.
  local_root_prefix(path, SetupStage::resolveFolder, "이 PC의 로컬 폴더를 선택하세요.");
  // Without the flag for opening reparse points, this open follows links, so the handle stands for
  // the real folder.
  const Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle)
    fail_setup(SetupStage::resolveFolder, SetupReason::system, GetLastError(), 0,
               "폴더를 열 수 없어요.");
  std::wstring final(kFinalPathUnits, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle.get(), final.data(), kFinalPathUnits, 0);
  if (length == 0)
    fail_setup(SetupStage::resolveFolder, SetupReason::system, GetLastError(), 0,
               "실제 폴더 위치를 확인할 수 없어요.");
  if (length >= kFinalPathUnits)
    fail_setup(SetupStage::resolveFolder, SetupReason::system, ERROR_INSUFFICIENT_BUFFER, 0,
               "실제 폴더 위치를 확인할 수 없어요.");
  final.resize(length);
  // "\\?\C:\Data" has its colon at index 5 and becomes "C:\Data". A network path has "UNC" after
  // the prefix, keeps it, and is then refused by open_shared_root.
  if (final.starts_with(L"\\\\?\\") && final.size() > 5 && final[5] == L':') final.erase(0, 4);

  const SharedRoot root = open_shared_root(final);
  BY_HANDLE_FILE_INFORMATION chosen{};
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!GetFileInformationByHandle(handle.get(), &chosen) ||
      !GetFileInformationByHandle(root.identityHandle(), &opened)) {
    fail_setup(SetupStage::folderInfo, SetupReason::system, GetLastError(), 0,
               "폴더 정보를 읽을 수 없어요.");
  }
  // The resolved path was opened a second time by name, and another folder may have taken that
  // name in between. Comparing the keys of both handles, while both are open, shows whether they
  // reached the same folder.
  if (!is_directory(chosen) || file_key(chosen) != file_key(opened))
    fail_setup(SetupStage::resolveFolder, SetupReason::changedFolder, 0, 0,
               "선택한 폴더가 변경됐어요.");
  return final;
}

}  // namespace pelmar
