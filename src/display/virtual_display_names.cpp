/*
 * Finds the first active display path on the virtual display adapter that has a readable source
 * name, and returns that name.
 */
#include "display/virtual_display_names.h"

#include "display/display_topology.h"

namespace pelmar {

std::wstring virtual_display_device_name() {
  for (const DisplayPathRecord& record : query_display_paths(QDC_ONLY_ACTIVE_PATHS)) {
    if (!is_virtual_display_adapter(record.path.targetInfo.adapterId)) continue;
    if (const auto name = display_source_name(record.path)) return *name;
  }
  return {};
}

}  // namespace pelmar
