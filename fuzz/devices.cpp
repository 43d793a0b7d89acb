// The account's device list, as the service sends it.
#include "fuzz/harness.h"
#include "protocol/device_list.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::refusing([&] {
    for (const RegisteredDevice& device :
         parse_device_list(parse_json(text_of(fuzz::input(data, size)), 1 << 20))) {
      // The list is all or nothing: what it returns is valid.
      if (!device.hasValidFields()) __builtin_trap();
      (void)device.isComputer();
    }
  });
  return 0;
}
