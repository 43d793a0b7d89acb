// What a viewer names on the files and media channels: relative paths, clipboard text, the offers
// and positions of file transfers, and the media library's requests.
#include "files/media_packets.h"
#include "files/shared_path.h"
#include "files/transfer_message.h"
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
  fuzz::refusing([&] {
    const Json message = parse_json(text, kMaxChunkText + 1'024);
    if (message.is_object() && message.contains("_1")) (void)parse_transfer_size(message.at("_1"));
    const Json offer = validate_file_offer(message);
    // What an offer lets through names one file, of a size that a transfer may have.
    if (split_shared_path(offer.at("name").get<std::string>()).size() != 1 ||
        offer.at("size").get<std::uint64_t>() > kMaxTransferBytes) {
      __builtin_trap();
    }
  });
  return 0;
}
