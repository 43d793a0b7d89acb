// A signal from the service's relay: the envelope as it arrives, or a body that the peer signed.
#include "fuzz/harness.h"
#include "protocol/signal_envelope.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const SignalAddress self{
      .sessionID = "0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2c", .nonce = "n", .recipient = "r"};
  const ByteSpan rest = fuzz::input(data + 1, size - 1);
  fuzz::refusing([&] {
    const Json message = data[0] % 2 == 0 ? parse_json(text_of(rest), 2 * kMaxSignalBodyBytes)
                                          : signal_envelope(fuzz::signed_body(rest));
    const OpenedSignal opened = open_signal_envelope(message, fuzz::peer_key().publicKey, self);
    // What the reader let through is dumped again, as the session does when it traces it.
    (void)dump_json(opened.signal.payload);
  });
  return 0;
}
