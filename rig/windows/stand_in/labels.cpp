// Integrity labels of files, which Wine takes and forgets.
// Settings "file-label" and "key-label": what every file, or key, reads back as. "high", "none",
// "unreadable", or by default the label that the file was given (keys: none).
// Kept: "file-labels" {path: {"level", "mask"}}: the labels given to files, for every process;
// "folder-dacls" {path: {"dacl", "file"}}: the DACLs that folders were made with.
//
// Here a file keeps the label that SetSecurityInfo or CreateFileW gave it, also when it is renamed,
// and so does a folder that CreateDirectoryW made with a label. The label is enforced as Windows
// does (SYSTEM_MANDATORY_LABEL_ACE: "SYSTEM_MANDATORY_LABEL_NO_WRITE_UP: A principal with a lower
// mandatory level than the object cannot write to the object. SYSTEM_MANDATORY_LABEL_NO_READ_UP:
// A principal with a lower mandatory level than the object cannot read the object."): opening it
// from a process of a lower level fails with ERROR_ACCESS_DENIED. Removing a file takes less:
// delete access to the file, or "delete child permission in the parent directory" (DeleteFileW's
// page). So here a lower process deletes, renames or replaces a labelled file unless the folder's
// label keeps it from FILE_DELETE_CHILD too (the rig counts that right among the writes that the
// label's no-write-up keeps from it, which no page quoted here says), or the DACL that
// CreateDirectoryW gave the folder does not grant it.
// Other DACLs are not modelled: a folder made otherwise grants it, as the user's own folders do.
// A label above the caller's own level is refused with ERROR_INVALID_LABEL, a setting (below).
// Labels of keys are not enforced.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cwctype>
#include <optional>
#include <string>

#include "base/handles.h"
#include "rig/windows/stand_in/identity.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace stand_in {
namespace {

struct Label {
  DWORD level = 0;
  DWORD mask = 0;
};

// The label of a descriptor's label list, if it has one.
std::optional<Label> label_of(const ACL* labels) {
  for (DWORD index = 0; labels && index < labels->AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(labels), index, &ace)) continue;
    const auto* entry = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    if (entry->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    const PSID sid = const_cast<DWORD*>(&entry->SidStart);
    return Label{*GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1), entry->Mask};
  }
  return std::nullopt;
}

std::optional<Label> label_of(const SECURITY_ATTRIBUTES* security) {
  if (!security || !security->lpSecurityDescriptor) return std::nullopt;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* labels = nullptr;
  if (!GetSecurityDescriptorSacl(security->lpSecurityDescriptor, &present, &labels, &defaulted) ||
      !present) {
    return std::nullopt;
  }
  return label_of(labels);
}

// One spelling of a path for the whole PC: full, without the "\\?\" prefix, in lower case.
std::string key_of(const wchar_t* path) {
  std::wstring full(MAX_PATH, L'\0');
  const DWORD length = GetFullPathNameW(path, MAX_PATH, full.data(), nullptr);
  if (length == 0 || length >= MAX_PATH) return {};
  full.resize(length);
  if (full.starts_with(LR"(\\?\)")) full.erase(0, 4);
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towlower(c));
  return wide_to_utf8(full.c_str());
}

std::string key_of(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, path.data(), MAX_PATH, VOLUME_NAME_DOS);
  if (length == 0 || length >= MAX_PATH) return {};
  path.resize(length);
  return key_of(path.c_str());
}

// The labels are shared by the PC's processes, so that each change is made whole under a mutex.
template <typename Change>
void change_labels(Change change, const char* kept = "file-labels") {
  const pelmar::Handle mutex(CreateMutexW(nullptr, FALSE, L"stand-in file labels"));
  if (mutex) WaitForSingleObject(mutex.get(), INFINITE);
  Json labels = setting(kept, Json::object());
  if (change(labels)) keep(kept, labels);
  if (mutex) ReleaseMutex(mutex.get());
}

// Which file a handle is, so that a label is not taken for that of another file made later under
// the same name by a program that the stand-in does not see (the scenario's own).
std::string identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return {};
  return std::to_string(information.dwVolumeSerialNumber) + ":" +
         std::to_string((std::uint64_t{information.nFileIndexHigh} << 32) |
                        information.nFileIndexLow);
}

std::string identity_of(const std::string& key) {
  const pelmar::Handle file(CreateFileW(
      utf8_to_wide(key).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file ? identity_of(file.get()) : std::string();
}

void record(const std::string& key, std::optional<Label> label, const std::string& identity) {
  if (key.empty()) return;
  change_labels([&](Json& labels) {
    if (!label) return labels.erase(key) > 0;
    labels[key] = {{"level", label->level}, {"mask", label->mask}, {"file", identity}};
    return true;
  });
}

std::optional<Label> recorded(const std::string& key) {
  const Json labels = setting("file-labels", Json::object());
  if (key.empty() || !labels.contains(key)) return std::nullopt;
  const Json& label = labels[key];
  if (label["file"] != identity_of(key)) return std::nullopt;
  return Label{label["level"], label["mask"]};
}

// Whether the label keeps this process from the access it asks for.
bool kept_out(const std::string& key, DWORD access) {
  const std::optional<Label> label = recorded(key);
  return label && process_integrity_level() < label->level && label_refuses(label->mask, access);
}

// The DACL that a folder was made with, if the stand-in saw it made.
std::optional<std::string> folder_dacl(const std::string& key) {
  const Json folders = setting("folder-dacls", Json::object());
  if (key.empty() || !folders.contains(key) || folders[key]["file"] != identity_of(key))
    return std::nullopt;
  return folders[key]["dacl"].get<std::string>();
}

// Whether this process may not take the file's name away: it has neither delete access to the
// file nor delete-child permission in its folder, which the folder's label or DACL may withhold.
bool kept_from_removing(const std::string& key) {
  const std::size_t slash = key.rfind('\\');
  const std::string folder = slash == std::string::npos ? std::string() : key.substr(0, slash);
  if (!kept_out(key, DELETE)) return false;
  if (kept_out(folder, FILE_DELETE_CHILD)) return true;
  const std::optional<std::string> dacl = folder_dacl(folder);
  return dacl && !dacl_grants(*dacl, FILE_DELETE_CHILD);
}

// Only a principal at the label's level or above may give an object that label, unless it holds
// SeRelabelPrivilege, which no program here has; the kernel answers STATUS_INVALID_LABEL, which
// Win32 sees as ERROR_INVALID_LABEL. No page quoted here says so, so it is a setting:
// "label-above-own-level" ("refused", or "taken").
bool above_own_level(std::optional<Label> label) {
  return label && label->level > process_integrity_level() &&
         setting("label-above-own-level", "refused") != "taken";
}

decltype(&CreateFileW) earlierCreateFile = nullptr;

HANDLE WINAPI create_file(const wchar_t* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                          HANDLE model) {
  const bool file = path && !std::wstring_view(path).starts_with(LR"(\\.\)");
  const std::string key = file ? key_of(path) : std::string();
  if (file && kept_out(key, access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (file && above_own_level(label_of(security))) {
    SetLastError(ERROR_INVALID_LABEL);
    return INVALID_HANDLE_VALUE;
  }
  const auto next = earlierCreateFile ? earlierCreateFile : CreateFileW;
  const HANDLE opened = next(path, access, share, security, disposition, flags, model);
  const DWORD error = GetLastError();
  // A file that is made takes the label it is created with; an existing one keeps its own
  // ("When opening an existing file, CreateFile ignores lpSecurityDescriptor").
  const bool made =
      disposition == CREATE_NEW || ((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) &&
                                    error != ERROR_ALREADY_EXISTS);
  if (file && opened != INVALID_HANDLE_VALUE && made)
    record(key, label_of(security), identity_of(opened));
  SetLastError(error);
  return opened;
}

DWORD WINAPI set_security_info(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION given,
                               PSID owner, PSID group, ACL* dacl, ACL* sacl) {
  if (type == SE_FILE_OBJECT && (given & LABEL_SECURITY_INFORMATION) &&
      above_own_level(label_of(sacl))) {
    return ERROR_INVALID_LABEL;
  }
  const DWORD result = SetSecurityInfo(object, type, given, owner, group, dacl, sacl);
  if (result == ERROR_SUCCESS && type == SE_FILE_OBJECT && (given & LABEL_SECURITY_INFORMATION))
    record(key_of(object), label_of(sacl), identity_of(object));
  return result;
}

// A rename takes the label along; a replaced file is gone, and with it its label.
BOOL WINAPI move_file(const wchar_t* from, const wchar_t* to, DWORD flags) {
  const std::string source = from ? key_of(from) : std::string();
  const std::string target = to ? key_of(to) : std::string();
  if (kept_from_removing(source) ||
      (!target.empty() && (flags & MOVEFILE_REPLACE_EXISTING) && kept_from_removing(target))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::optional<Label> label = recorded(source);
  if (!MoveFileExW(from, to, flags)) return FALSE;
  record(source, std::nullopt, {});
  record(target, label, identity_of(target));
  return TRUE;
}

BOOL WINAPI delete_file(const wchar_t* path) {
  const std::string key = path ? key_of(path) : std::string();
  if (kept_from_removing(key)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!DeleteFileW(path)) return FALSE;
  record(key, std::nullopt, {});
  return TRUE;
}

BOOL WINAPI create_directory(const wchar_t* path, SECURITY_ATTRIBUTES* security) {
  const std::optional<Label> label = label_of(security);
  if (above_own_level(label)) {
    SetLastError(ERROR_INVALID_LABEL);
    return FALSE;
  }
  if (!CreateDirectoryW(path, security)) return FALSE;
  const std::string key = path ? key_of(path) : std::string();
  if (key.empty()) return TRUE;
  if (label) record(key, label, identity_of(key));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* list = nullptr;
  wchar_t* text = nullptr;
  void* given = security ? security->lpSecurityDescriptor : nullptr;
  if (given && GetSecurityDescriptorDacl(given, &present, &list, &defaulted) && present &&
      ConvertSecurityDescriptorToStringSecurityDescriptorW(
          given, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    const std::string dacl = wide_to_utf8(text);
    LocalFree(text);
    change_labels(
        [&](Json& folders) {
          folders[key] = {{"dacl", dacl}, {"file", identity_of(key)}};
          return true;
        },
        "folder-dacls");
  }
  return TRUE;
}

// What another facility put in place of GetSecurityInfo before this one, if anything.
decltype(&GetSecurityInfo) earlierGetSecurityInfo = nullptr;

DWORD WINAPI get_security_info(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION wanted,
                               PSID* owner, PSID* group, ACL** dacl, ACL** sacl,
                               PSECURITY_DESCRIPTOR* descriptor) {
  if (wanted != LABEL_SECURITY_INFORMATION) {
    const auto next = earlierGetSecurityInfo ? earlierGetSecurityInfo : GetSecurityInfo;
    return next(object, type, wanted, owner, group, dacl, sacl, descriptor);
  }
  const Json label = setting(type == SE_REGISTRY_KEY ? "key-label" : "file-label");
  if (label == "unreadable") return ERROR_ACCESS_DENIED;
  std::wstring text = label == "high" ? L"S:(ML;;NWNR;;;HI)" : L"D:";
  if (label.is_null() && type == SE_FILE_OBJECT) {
    if (const std::optional<Label> kept = recorded(key_of(object))) {
      wchar_t mask[16];
      wsprintfW(mask, L"0x%x", kept->mask);
      text = std::wstring(L"S:(ML;;") + mask + L";;;S-1-16-" + std::to_wstring(kept->level) + L")";
    }
  }
  ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, descriptor,
                                                       nullptr);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  *sacl = nullptr;
  GetSecurityDescriptorSacl(*descriptor, &present, sacl, &defaulted);
  return ERROR_SUCCESS;
}

void install() {
  earlierGetSecurityInfo = replace_import("GetSecurityInfo", get_security_info);
  earlierCreateFile = replace_import("CreateFileW", create_file);
  replace_import("SetSecurityInfo", set_security_info);
  replace_import("MoveFileExW", move_file);
  replace_import("DeleteFileW", delete_file);
  replace_import("CreateDirectoryW", create_directory);
}

const Facility facility(install);

}  // namespace

// The label's policy takes from a lower principal the rights of each category that it forbids,
// less those that a category it allows also maps to: a file's generic read, write and execute
// rights share READ_CONTROL and SYNCHRONIZE, and read and execute FILE_READ_ATTRIBUTES, so a label
// of NO_WRITE_UP alone still lets GENERIC_READ through. The rights that no generic right maps to
// (DELETE, WRITE_DAC, WRITE_OWNER, FILE_DELETE_CHILD) count as writing.
bool label_refuses(unsigned long mask, unsigned long access) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD wanted = access & ~(ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED);
  MapGenericMask(&wanted, &mapping);
  const DWORD writing = FILE_GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
  DWORD forbidden = 0;
  DWORD allowed = 0;
  ((mask & SYSTEM_MANDATORY_LABEL_NO_READ_UP) != 0 ? forbidden : allowed) |= FILE_GENERIC_READ;
  ((mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0 ? forbidden : allowed) |= writing;
  ((mask & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) != 0 ? forbidden : allowed) |=
      FILE_GENERIC_EXECUTE;
  return (wanted & forbidden & ~allowed) != 0;
}

}  // namespace stand_in
