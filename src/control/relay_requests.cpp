#include "control/relay_requests.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <mutex>

#include "base/paths.h"
#include "base/security.h"
#include "control/control_state.h"
#include "ipc/relay_store.h"

namespace pelmar::control {
namespace {

// Enrolling and removing rewrite the same list: one at a time, or a removed viewer comes back.
std::mutex relayMutex;

// Opens a folder itself, never what a link in its place points to.
Handle open_folder(const std::wstring& path, DWORD access) {
  return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// A folder that is no link and belongs to LocalSystem or Administrators, or, when it is the
// one to be taken back, to anybody.
DWORD check_folder(const Handle& folder, bool anyOwner) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(folder.get(), &information)) return GetLastError();
  if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ERROR_BAD_PATHNAME;
  }
  if (anyOwner) return ERROR_SUCCESS;
  PSID owner = nullptr;
  SecurityDescriptor descriptor;
  const DWORD read = GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                     &owner, nullptr, nullptr, nullptr, descriptor.put());
  if (read != ERROR_SUCCESS) return read;
  return is_system_or_administrators(owner) ? ERROR_SUCCESS : ERROR_BAD_PATHNAME;
}

}  // namespace

std::uint32_t apply_relay_request(const HostControlRelayRequest& request, PSID caller) {
  if (!caller || !IsValidSid(caller)) return ERROR_ACCESS_DENIED;
  LocalMemory<wchar_t*> text;
  if (!ConvertSidToStringSidW(caller, text.put())) return GetLastError();
  const std::wstring callerSid = text.get();

  const std::lock_guard lock(relayMutex);
  const std::optional<RelayChange> change = read_relay_change(request);
  if (change && change->enroll) {
    if (const std::uint32_t prepared = prepare_accounts_folder(caller)) return prepared;
    return enroll_relay_viewer(callerSid, change->hostKeyId, change->viewerKeyId);
  }
  if (request.head.command != HostControlCommand::removeViewer) return ERROR_INVALID_DATA;
  if (!read_relay_value(L"OwnerSid").empty() && !is_relay_owner(caller)) return ERROR_ACCESS_DENIED;
  if (!change) return ERROR_INVALID_DATA;
  return remove_relay_viewer(change->viewerKeyId);
}

std::uint32_t prepare_accounts_folder(PSID user) {
  if (!user || !IsValidSid(user) || !runs_as_local_system()) return ERROR_ACCESS_DENIED;
  LocalMemory<wchar_t*> text;
  if (!ConvertSidToStringSidW(user, text.put())) return GetLastError();
  const std::wstring sid = text.get();
  const Path programData = known_folder(FOLDERID_ProgramData);
  if (programData.empty()) return ERROR_PATH_NOT_FOUND;
  const SecurityDescriptor descriptor =
      descriptor_from_sddl(L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200A3;;;" + sid +
                           L")(A;OIIO;FA;;;" + sid + L")S:(ML;OICI;NWNR;;;HI)");
  if (!descriptor) return GetLastError();

  const std::wstring parent = (programData / L"Pelmar").wstring();
  const std::wstring accounts = parent + L"\\Accounts";
  CreateDirectoryW(parent.c_str(), nullptr);
  const Handle parentFolder = open_folder(parent, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!parentFolder) return GetLastError();
  if (const DWORD checked = check_folder(parentFolder, false)) return checked;

  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  if (CreateDirectoryW(accounts.c_str(), &security)) return ERROR_SUCCESS;
  if (const DWORD error = GetLastError(); error != ERROR_ALREADY_EXISTS) return error;

  const Handle folder =
      open_folder(accounts, READ_CONTROL | WRITE_OWNER | WRITE_DAC | FILE_READ_ATTRIBUTES);
  if (!folder) return GetLastError();
  if (const DWORD checked = check_folder(folder, true)) return checked;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PACL label = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorSacl(descriptor.get(), &present, &label, &defaulted)) {
    return GetLastError();
  }
  return SetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                             LABEL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         owner, nullptr, dacl, label);
}

}  // namespace pelmar::control
