// The list of network adapters. Wine fails to give it with prefixes as soon as IPv6 is asked for,
// and WebRTC then finds no candidates. A simulated PC has IPv4 only, so that is the whole list.
#include <winsock2.h>

#include <iphlpapi.h>

#include "rig/windows/stand_in/patch.h"

namespace stand_in {
namespace {

ULONG WINAPI get_adapters_addresses(ULONG family, ULONG flags, void* reserved,
                                    IP_ADAPTER_ADDRESSES* adapters, ULONG* bytes) {
  if (family == AF_UNSPEC && (flags & GAA_FLAG_INCLUDE_PREFIX)) family = AF_INET;
  return GetAdaptersAddresses(family, flags, reserved, adapters, bytes);
}

void install() { replace_import("GetAdaptersAddresses", get_adapters_addresses); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
