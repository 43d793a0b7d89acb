// A viewer's hello, and the host's answer to one that is accepted.
#include "protocol/hello.h"

#include "fuzz/harness.h"

using namespace pelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ExpectedViewer expected{.sessionID = "0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2c",
                                .publicKey = base64_encode(fuzz::peer_key().publicKey)};
  fuzz::refusing([&] {
    const Json message = parse_json(text_of(fuzz::input(data, size)), 65'536);
    const Json& body = hello_body(message);
    (void)desktop_wait_mode(body);
    // A throw here or in a step above leaves the lambda, so the host's answer below is built only
    // from a hello that the reader returned. refusing swallows a std::exception, and the run still
    // ends with 0.
    const ViewerHello viewer = read_viewer_hello(body, expected);
    const HostHello host{.publicKey = fuzz::peer_key().publicKey, .nonce = "n"};
    (void)dump_json(hello_message(host_hello_body(host, viewer, body)));
  });
  return 0;
}
