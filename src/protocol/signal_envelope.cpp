#include "protocol/signal_envelope.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/trace.h"

namespace pelmar {
namespace {

Json sign_text(const KeyPair& sender, const std::string& text, const char* failure) {
  Signature signature{};
  require(ignore_failure([&] { signature = sender.sign(bytes_of(text)); }), failure);
  return {{"body", base64_encode(bytes_of(text))}, {"signature", base64_encode(signature)}};
}

Bytes decode_member(const Json& object, const char* key) {
  return base64_decode(object.at(key).get_ref<const std::string&>());
}

void check_address(const Json& body, const SignalAddress& self) {
  int mismatches = 0;
  if (json_string(body, "sessionID") != self.sessionID) mismatches |= kWrongSession;
  if (json_string(body, "nonce") != self.nonce) mismatches |= kWrongNonce;
  if (json_string(body, "recipient") != self.recipient) mismatches |= kWrongRecipient;
  if (mismatches == 0) return;
  trace_event(ConnectionEvent::signalRejected, mismatches);
  throw std::runtime_error("Signal session identity rejected");
}

}  // namespace

Json signal_body(const SignalAddress& to, std::uint64_t sequence, const Signal& signal) {
  return {{"sessionID", to.sessionID}, {"recipient", to.recipient},
          {"nonce", to.nonce},         {"sequence", sequence},
          {"kind", signal.kind},       {"payload", base64_encode(bytes_of(signal.payload.dump()))}};
}

Json sign_signal_body(const KeyPair& sender, const Json& body) {
  return sign_text(sender, body.dump(), "Signal signature failed");
}

Json sign_viewer_signal(const KeyPair& viewer, const Json& body) {
  const std::string text = body.dump();
  require(text.size() <= kMaxSignalBodyBytes, "Viewer signal exceeds bound");
  return sign_text(viewer, text, "Viewer signing failed");
}

Json signal_envelope(Json signedBody) { return {{"signed", {{"_0", std::move(signedBody)}}}}; }

OpenedSignal open_signal_envelope(const Json& message, const PublicKey& sender,
                                  const SignalAddress& self) {
  const Json& envelope = message.at("signed").at("_0");
  const Bytes text = decode_member(envelope, "body");
  const Bytes signature = decode_member(envelope, "signature");
  require(text.size() <= kMaxSignalBodyBytes && verify_signature(sender, text, signature),
          "Invalid signal signature");

  const Json body = parse_json(text_of(text), kMaxSignalBodyBytes);
  check_address(body, self);
  const Json* sequence = json_member(body, "sequence");
  require(sequence && sequence->is_number_unsigned() && *sequence != 0, "Invalid signal sequence");

  const Bytes payload = decode_member(body, "payload");
  OpenedSignal opened{.sequence = sequence->get<std::uint64_t>(), .bodyBytes = text.size()};
  opened.signal.kind = body.at("kind").get<std::string>();
  if (!payload.empty()) opened.signal.payload = parse_json(text_of(payload), kMaxSignalBodyBytes);
  return opened;
}

}  // namespace pelmar
