// What a viewer names on the files and media channels: relative paths, clipboard text, and the
// media library's requests.
#include "files/media_packets.h"
#include "files/shared_path.h"
#include "fuzz/harness.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan bytes = fuzz::input(data, size);
  const std::string_view text = text_of(bytes);
  fuzz::refusing([&] {
    const std::vector<std::string> parts = split_shared_path(text);
    // Each component on its own is a name, and only a single one is.
    for (const std::string& part : parts) {
      if (!is_shared_name(part)) __builtin_trap();
    }
    if (parts.size() > 1 && is_shared_name(text)) __builtin_trap();
  });
  (void)bounded_utf16(text);
  fuzz::refusing([&] {
    (void)media_request_id(bytes);
    (void)media_identity_contract(parse_json(text, 8'192));
  });
  fuzz::refusing([&] { (void)parse_request_uuid(text); });
  return 0;
}
