// The update feed: the document as served, or a manifest that the feed's key signed.
#include "fuzz/harness.h"
#include "update/update_manifest.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest = fuzz::input(data + 1, size - 1);
  fuzz::refusing([&] {
    const std::string document =
        data[0] % 2 == 0 ? std::string(text_of(rest)) : dump_json(fuzz::signed_body(rest));
    const UpdateManifest manifest = verify_update_envelope(document, fuzz::peer_key().publicKey);
    (void)format_update_version(manifest.version);
    verify_update_installer(manifest, rest);
  });
  fuzz::refusing([&] { (void)decode_update_key(text_of(rest)); });
  return 0;
}
