#include "protocol/signed_button.h"

#include <limits>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/input_message.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxBodyCharacters = 10'924;
constexpr std::size_t kMaxBodyBytes = 8192;
constexpr std::size_t kSignatureCharacters = 88;
constexpr std::size_t kBodyMembers = 6;
constexpr std::size_t kMaxPayloadCharacters = 5500;

bool is_timely(const Json& payload, InputKind kind, std::int64_t nowMs) {
  if (nowMs <= kMaxInputAgeMs ||
      nowMs > std::numeric_limits<std::int64_t>::max() - kMaxInputLeadMs) {
    return false;
  }
  const auto createdAt = json_int64(payload, "createdAtMS");
  // Dropping a late release would leave its button down. The injector takes it only for a button
  // that is still held.
  return createdAt && *createdAt <= nowMs + kMaxInputLeadMs &&
         (*createdAt >= nowMs - kMaxInputAgeMs || is_button_release(kind));
}

std::optional<Json> payload_of(const Json& body) {
  const auto text = json_string(body, "payload");
  if (!text || text->size() > kMaxPayloadCharacters) return std::nullopt;
  const auto bytes = try_base64_decode(*text);
  return bytes ? try_parse_json(text_of(*bytes), kMaxBodyBytes) : std::nullopt;
}

}  // namespace

ViewerButtonVerifier::ViewerButtonVerifier(SignedButtonContext context)
    : context_(std::move(context)) {
  require(!context_.nonce.empty(), "Missing viewer button negotiation");
}

std::optional<Json> ViewerButtonVerifier::openSignedEnvelope(const Json& envelope,
                                                             const std::string& epoch,
                                                             std::int64_t nowMs) {
  const auto body = json_string(envelope, "body");
  const auto signature = json_string(envelope, "signature");
  if (epoch.empty() || envelope.size() != 2 || !body || body->size() > kMaxBodyCharacters ||
      !signature || signature->size() != kSignatureCharacters) {
    return std::nullopt;
  }
  if (epoch != epoch_) {
    epoch_ = epoch;
    lastSequence_ = 0;
  }
  const auto bodyBytes = try_base64_decode(*body);
  const auto signatureBytes = try_base64_decode(*signature);
  if (!bodyBytes || !signatureBytes) return std::nullopt;
  return checkApprovedInput(*bodyBytes, *signatureBytes, nowMs);
}

std::optional<Json> ViewerButtonVerifier::checkApprovedInput(ByteSpan bodyBytes, ByteSpan signature,
                                                             std::int64_t nowMs) {
  if (!verify_signature(context_.viewerKey, bodyBytes, signature)) return std::nullopt;
  const auto body = try_parse_json(text_of(bodyBytes), kMaxBodyBytes);
  if (!body || body->size() != kBodyMembers ||
      !json_string_equals(*body, "sessionID", context_.sessionID) ||
      !json_string_equals(*body, "recipient", context_.recipient) ||
      !json_string_equals(*body, "nonce", context_.nonce) ||
      !json_string_equals(*body, "kind", "windows-viewer-button/v1")) {
    return std::nullopt;
  }
  const std::uint64_t sequence = json_unsigned(*body, "sequence").value_or(0);
  if (sequence <= lastSequence_) return std::nullopt;

  auto payload = payload_of(*body);
  if (!payload) return std::nullopt;
  const InputKind kind = input_kind(*payload);
  if (!json_string_equals(*payload, "sessionID", context_.sessionID) ||
      !json_string_equals(*payload, "epoch", epoch_) ||
      json_unsigned(*payload, "sequence") != sequence || !is_timely(*payload, kind, nowMs) ||
      !is_signed_button(kind)) {
    return std::nullopt;
  }
  lastSequence_ = sequence;
  return payload;
}

}  // namespace pelmar
