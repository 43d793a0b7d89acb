#include "viewer/session/transfer_permissions.h"

namespace pelmar {

TransferPermissions transfer_permissions(const HostView& host, bool live, bool macHost,
                                         const TransferPermissions& before) {
  if (live && host.awaitsScreen()) {
    return {.fileRead = before.fileRead && host.keepsFileRight("fileRead"),
            .fileWrite = before.fileWrite && host.keepsFileRight("fileWrite")};
  }
  // allows() also requires a description that shows an unlocked screen, outside files only.
  if (!live || !host.allows("clipboard")) return {};
  const auto speaks = [&](std::string_view key) {
    return macHost || json_unsigned(host.description(), key) == 1u;
  };
  const bool files = speaks("windowsFileTransferVersion");
  return {.clipboard = speaks("windowsInteractionVersion"),
          .fileRead = files && host.allows("fileRead"),
          .fileWrite = files && host.allows("fileWrite")};
}

}  // namespace pelmar
