// What a host sends the viewer that connects to it: a Windows host's hello and its signed signals,
// which the viewer puts back in order, or a Mac host's signed documents. The harness signs with the
// host's key, and fills in what binds a message to this session where the fuzzer left it out, so
// that the readers behind the signature and the binding see the fuzzer's bytes too.
#include "base/session_id.h"
#include "fuzz/harness.h"
#include "protocol/channel_message.h"
#include "viewer/session/viewer_authentication.h"

using namespace pelmar;

namespace {

const std::string kSession = "0B3C2E1A-5D4F-4E6A-9B8C-7D6E5F4A3B2C";
constexpr std::int64_t kNowSeconds = 1'800'000'000;

// The seed differs from peer_key's, so the viewer and the host are two identities with different
// keys.
const KeyPair& own_key() {
  static const KeyPair key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    return KeyPair::fromSeed(seed);
  }();
  return key;
}

struct Chunks {
  ByteSpan rest;
  std::optional<ByteSpan> next() {
    if (rest.size() < 2) return std::nullopt;
    const std::size_t length =
        std::min<std::size_t>(read_big_endian<std::uint16_t>(rest), rest.size() - 2);
    const ByteSpan chunk = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    return chunk;
  }
};

// JSON of another kind becomes an empty object, so the callers' defaults still make a message of
// it.
Json object_of(ByteSpan bytes) {
  Json value = parse_json(text_of(bytes), 65'536);
  return value.is_object() ? value : Json::object();
}

Json host_hello() {
  return {{"sessionID", kSession},
          {"publicKey", base64_encode(fuzz::peer_key().publicKey)},
          {"nonce", "0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2d"},
          {"name", "host"},
          {"windowsDesktopNoticeVersion", 1}};
}

// A signal's body with the binding filled in where absent, and a payload that is not yet text
// encoded as the host encodes it.
Json bound_signal(Json body, const std::string& nonce) {
  // emplace leaves a member that is already there, so a wrong sessionID, nonce or recipient from
  // the fuzzer survives and reaches the viewer.
  body.emplace("sessionID", kSession);
  body.emplace("nonce", nonce);
  body.emplace("recipient", key_id_of(own_key().publicKey));
  if (const auto payload = body.find("payload"); payload != body.end() && !payload->is_string()) {
    *payload = base64_encode(bytes_of(dump_json(*payload)));
  }
  return body;
}

Json signed_json(const Json& body) { return fuzz::signed_body(bytes_of(dump_json(body))); }

void windows_host(ViewerAuthentication& viewer, const std::string& nonce, Chunks chunks,
                  std::uint8_t flags) {
  Json hello = host_hello();
  if (flags & 2) {
    const auto changes = chunks.next();
    if (!changes) return;
    fuzz::refusing([&] { hello.update(object_of(*changes)); });
  }
  // A refused hello does not end the run: the signals below are still offered to a viewer that has
  // not accepted one.
  fuzz::refusing([&] { viewer.acceptHostHello(channel_message("hello", hello)); });
  TimePoint now{Seconds(1000)};
  while (const auto chunk = chunks.next()) {
    fuzz::refusing([&] {
      // Bit 2 signs the chunk's bytes raw, with no binding filled in.
      const Json signedBody = flags & 4 ? fuzz::signed_body(*chunk)
                                        : signed_json(bound_signal(object_of(*chunk), nonce));
      for (const Signal& signal : viewer.acceptSignal(channel_message("signed", signedBody), now)) {
        (void)dump_json(signal.payload);
      }
    });
    // The chunk's first byte also sets the wait, from 0 to 5,100 ms: 50 gives one second.
    // checkSignalOrder then sees the later time before another signal arrives.
    now += Milliseconds(chunk->empty() ? 0 : (*chunk)[0] * 20);
    fuzz::refusing([&] { viewer.checkSignalOrder(now); });
    (void)viewer.hostDesktopBlocked();
    (void)viewer.capabilityAgreed("windowsDesktopNoticeVersion");
  }
}

void mac_host(ViewerAuthentication& viewer, const std::string& nonce, Chunks chunks,
              std::uint8_t flags) {
  // Signing has its own refusing, so a refusal here does not keep the chunks from being opened.
  fuzz::refusing([&] { (void)viewer.signDocument(Json::array(), kNowSeconds + 600, kNowSeconds); });
  while (const auto chunk = chunks.next()) {
    fuzz::refusing([&] {
      std::string document;
      // Bit 2 hands over the chunk as the document's text, with no signature or prefix added.
      if (flags & 4) {
        document = std::string(text_of(*chunk));
      } else {
        Json content = object_of(*chunk);
        content.emplace("version", 1);
        content.emplace("host", true);
        content.emplace("expiresAt", kNowSeconds + 600);
        Json hello = host_hello();
        // The fuzzer's members are laid over a full hello, and the merged copy then replaces the
        // one in content. A hello with just a name keeps the default key, session and nonce.
        if (const auto given = content.find("hello"); given != content.end() && given->is_object())
          hello.update(*given);
        content["hello"] = hello;
        // Objects in messages are bound and signed one by one, other elements stay as they are,
        // and anything but an array becomes an empty one. This has to come before the document is
        // signed, since that signature covers these envelopes.
        if (const auto messages = content.find("messages");
            messages != content.end() && messages->is_array()) {
          for (Json& message : *messages) {
            if (message.is_object()) message = signed_json(bound_signal(message, nonce));
          }
        } else {
          content["messages"] = Json::array();
        }
        document = "PSM1:" + base64_encode(bytes_of(dump_json(signed_json(content))));
      }
      const HostDocument opened = viewer.openHostDocument(document, kNowSeconds);
      for (const Signal& signal : opened.signals) (void)dump_json(signal.payload);
    });
    (void)viewer.hostName();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const bool mac = (flags & 1) != 0;
  // A room is named on the Mac path alone, and there only when bit 3 is set.
  const std::string room = mac && (flags & 8) ? "0123456789abcdef0123456789abcdef" : "";
  ViewerAuthentication viewer(
      own_key(), base64_encode(fuzz::peer_key().publicKey), kSession, "viewer",
      {{"windowsDesktopNoticeVersion", 1}},
      mac ? ViewerAuthentication::Platform::mac : ViewerAuthentication::Platform::windows, room);
  // The nonce comes from the viewer's own hello, so the viewer has to be built first. bound_signal
  // puts it in the signals that lack one.
  const std::string nonce = channel_payload(viewer.helloMessage(), "hello").at("nonce");
  const Chunks chunks{fuzz::input(data + 1, size - 1)};
  if (mac) {
    mac_host(viewer, nonce, chunks, flags);
  } else {
    windows_host(viewer, nonce, chunks, flags);
  }
  return 0;
}
