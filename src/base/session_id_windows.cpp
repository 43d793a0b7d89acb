#include <objbase.h>

#include <format>

#include "base/check.h"
#include "base/session_id.h"

namespace pelmar {

std::string new_session_id() {
  GUID id;
  check_hr(CoCreateGuid(&id), "Create session ID");
  return std::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                     id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
}

}  // namespace pelmar
