#include "transport/account_store.h"

#include <bit>
#include <thread>

#include "base/clock.h"
#include "base/dpapi.h"
#include "base/error.h"
#include "base/file.h"
#include "base/integrity.h"
#include "base/process.h"
#include "base/security.h"
#include "ipc/machine_account.h"
#include "transport/protected_settings.h"

namespace pelmar {
namespace {

constexpr std::int64_t kMaxFileBytes = 65'536;
constexpr std::size_t kMaxTrustedViewers = 100;
constexpr int kLockRetries = 60;
constexpr Milliseconds kLockRetryDelay{250};

constexpr const char* kTrustedViewers = "trustedViewers";
constexpr const char* kAlreadyOpen =
    "The Windows account is already open in another Pelmar process.";
constexpr const char* kUnreadable = "Cannot read saved account. Existing data was preserved.";
constexpr const char* kNeedsAdministrator =
    "Saved account needs administrator rights. Existing data was preserved.";
constexpr const char* kNotSaved = "Cannot save account credentials";
constexpr const char* kNotCommitted = "Cannot commit account credentials";

enum class Wait { no, yes };

Handle account_store_lock(const Path& store, Wait wait) {
  const Path name = with_suffix(store, L".lock");
  for (int retries = 0;; ++retries) {
    Handle lock(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (lock || wait == Wait::no || retries == kLockRetries ||
        GetLastError() != ERROR_SHARING_VIOLATION) {
      return lock;
    }
    std::this_thread::sleep_for(kLockRetryDelay);
  }
}

// Links are not followed, and only "not found" means no.
bool path_exists(const Path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  throw WindowsOperationError(error, "exists");
}

Handle open_for_reading(const Path& path) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// 0 for anything but a plain file.
std::uint64_t file_last_write_time(const Handle& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return 0;
  }
  return std::bit_cast<std::uint64_t>(info.ftLastWriteTime);
}

enum class Trust { trusted, untrusted, unknown };

Trust trusted_account_file(const Handle& file) {
  if (!protected_settings_in_force()) return Trust::trusted;
  const DWORD level = object_integrity_level(file.get(), SE_FILE_OBJECT);
  if (level == 0) return Trust::unknown;
  return level >= SECURITY_MANDATORY_HIGH_RID ? Trust::trusted : Trust::untrusted;
}

// Empty unless the user's file is both newer than the machine's and trusted.
Handle open_newer_user_file(const Path& user, const Path& machine) {
  if (!protected_settings_in_force()) return {};
  Handle userFile = open_for_reading(user);
  const std::uint64_t machineTime = file_last_write_time(open_for_reading(machine));
  const bool newer = machineTime != 0 && machineTime < file_last_write_time(userFile);
  if (!newer || trusted_account_file(userFile) != Trust::trusted) return {};
  return userFile;
}

// Nothing when there is no file, or none that this process may believe.
std::optional<Bytes> read_sealed_file(const Path& path, bool machine) {
  if (!path_exists(path)) return std::nullopt;
  Handle file = open_for_reading(path);
  const DWORD error = file ? ERROR_SUCCESS : GetLastError();
  // A store saved by the High-integrity host carries a label that forbids reading it from below;
  // only such a host can use it, so the person must get one back, and the file stays as it is.
  require(error != ERROR_ACCESS_DENIED || runs_at_high_integrity(), kNeedsAdministrator);
  require(bool(file), kUnreadable);
  const Trust trust = machine ? Trust::trusted : trusted_account_file(file);
  require(trust != Trust::unknown, kUnreadable);
  if (trust == Trust::untrusted) {
    file.reset();
    DeleteFileW(path.c_str());
    return std::nullopt;
  }

  LARGE_INTEGER size{};
  GetFileSizeEx(file.get(), &size);
  require(size.QuadPart <= kMaxFileBytes,
          "Saved account is too large. Existing data was preserved.");
  Bytes sealed;
  ignore_failure([&] { sealed = read_all(file, kMaxFileBytes); });
  require(!sealed.empty() && std::ssize(sealed) == size.QuadPart, kUnreadable);
  return sealed;
}

Handle create_user_file(const Path& path) {
  std::filesystem::create_directories(path.parent_path());
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_OWNER, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file && runs_at_high_integrity()) {
    require(set_high_integrity_label(file.get(), SE_FILE_OBJECT, /*inherit=*/false), kNotCommitted);
  }
  return file;
}

}  // namespace

AccountStore::Location AccountStore::locate() {
  const Path folder = app_data_folder();
  if (folder.empty()) throw WindowsOperationError(ERROR_PATH_NOT_FOUND, "Account storage");
  const Path user = folder / L"account.dpapi";
  const Path machine = machine_account_path(machine_account_owner(), CreateFolder::no);
  const bool enrolled = !machine.empty() && path_exists(machine);
  require(enrolled || !machine_mode(), "No account is available for the Windows sign-in screen.");

  Handle machineLock;
  Handle userFile;
  if (enrolled) {
    // The logon-screen instance may still be letting go of it.
    machineLock = account_store_lock(machine, Wait::yes);
    require(bool(machineLock), kAlreadyOpen);
    if (!machine_mode()) userFile = open_newer_user_file(user, machine);
    if (!userFile) return {machine, true, std::move(machineLock)};
  }
  std::filesystem::create_directories(folder);
  Handle lock = account_store_lock(user, Wait::no);
  require(bool(lock), kAlreadyOpen);
  return {user, false, std::move(lock), std::move(userFile)};
}

AccountStore::AccountStore() : location_(locate()) {
  if (!location_.machine) protected_settings_key(location_.path);
  const std::optional<Bytes> sealed = read_sealed_file(location_.path, location_.machine);
  location_.chosenFile.reset();
  if (!sealed) {
    save(AccountRecord::withNewIdentity());
    return;
  }
  std::optional<Bytes> plain = unprotect_data(*sealed);
  require(plain.has_value(), "Cannot unlock saved Windows account. Existing data was preserved.");
  const WipeOnExit wipePlain(*plain);
  record_ = AccountRecord::parse(text_of(*plain));
}

void AccountStore::write(const Location& location, const AccountRecord& record) {
  std::string plain = record.serialize();
  const WipeOnExit wipePlain(plain);
  const std::optional<Bytes> sealed =
      protect_data(bytes_of(plain), L"Pelmar Windows account", {},
                   location.machine ? ProtectionScope::machine : ProtectionScope::user);
  require(sealed.has_value(), "Cannot protect account credentials");
  // A file that the next start would refuse locks the account out for good.
  require(std::ssize(*sealed) <= kMaxFileBytes && !nests_too_deeply(plain), kNotSaved);

  const Path draft = with_suffix(location.path, L".new");
  Handle file = location.machine ? machine_account_file(draft) : create_user_file(draft);
  require(bool(file), kNotSaved);
  require(ignore_failure([&] { write_all(file, *sealed); }) && FlushFileBuffers(file.get()),
          kNotCommitted);
  file.reset();
  require(MoveFileExW(draft.c_str(), location.path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
          kNotCommitted);
}

void AccountStore::save(const AccountRecord& record) {
  write(location_, record);
  record_ = record;
}

bool AccountStore::trustsCodeViewer(const std::string& viewerKey) const {
  const Json* trusted = json_member(record_.codeHost, kTrustedViewers);
  return trusted && json_bool(*trusted, viewerKey) == true;
}

void AccountStore::rememberCodeViewer(const std::string& viewerKey) {
  if (!record_.codeHost.is_object()) return;
  change([&](AccountRecord& record) {
    Json trusted = record.codeHost.value(kTrustedViewers, Json::object());
    require(trusted.is_object() && trusted.size() < kMaxTrustedViewers, "Code device limit");
    trusted[viewerKey] = true;
    record.codeHost[kTrustedViewers] = std::move(trusted);
  });
}

void AccountStore::forgetCodeViewers() {
  if (!record_.codeHost.is_object()) return;
  change([](AccountRecord& record) { record.codeHost.erase(kTrustedViewers); });
}

void AccountStore::moveToMachineStore() {
  if (location_.machine) return;
  Location target{machine_account_path(current_user_sid(), CreateFolder::yes), true};
  if (!target.path.empty()) target.lock = account_store_lock(target.path, Wait::no);
  require(bool(target.lock), "Cannot prepare the machine account store");
  write(target, record_);
  const Location previous = std::exchange(location_, std::move(target));
  DeleteFileW(previous.path.c_str());
}

}  // namespace pelmar
