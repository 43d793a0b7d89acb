/*
 * Collects the signed signals this viewer sends and builds the signed document that carries them.
 * Each accepted signal raises a generation number, and currentDocument() signs again when that
 * number has moved on since the last build. Until the session is established the lifetime is fixed
 * and the history may not outgrow its bounds. Afterwards the lifetime is renewed and the oldest
 * signals are dropped. Closing is final.
 */
#include "viewer/session/mac_document.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxSignalBytes = 260'000;
// One signal of the largest size still fits into the history, but two do not.
constexpr std::size_t kMaxHistoryBytes = 280'000;
constexpr std::size_t kMaxHistory = 256;
constexpr std::size_t kMaxEstablishedHistory = 64;
constexpr std::int64_t kLifetime = 900;
constexpr std::int64_t kRenewBefore = 120;

bool is_outgoing_kind(const Json& kind) {
  return kind == "answer" || kind == "ice" || kind == "brim-quality";
}

}  // namespace

ViewerMacDocument::ViewerMacDocument(std::shared_ptr<ViewerAuthentication> owner)
    : owner_(std::move(owner)) {
  require(owner_ != nullptr && owner_->isMac(), "Missing direct document owner");
}

// All checks work on the message or on a copy, so a refused signal changes neither the history nor
// the last sequence.
void ViewerMacDocument::recordOutgoing(const Json& message) {
  const std::scoped_lock lock(lock_);
  require(!closed_, "Direct document owner closed");
  require(message.is_object() && message.size() == 1 && message.contains("signed") &&
              message.at("signed").is_object() && message.at("signed").size() == 1 &&
              message.at("signed").contains("_0") && message.at("signed").at("_0").is_object(),
          "Invalid outgoing direct signal");
  const Json& signedSignal = message.at("signed").at("_0");
  require(dump_json(signedSignal).size() <= kMaxSignalBytes,
          "Outgoing direct signal exceeds bound");
  const Json* signature = json_member(signedSignal, "signature");
  require(signedSignal.size() == 2 && signature != nullptr && signature->is_string() &&
              decode_viewer_packet(signature->get_ref<const std::string&>(), 64).size() == 64,
          "Invalid outgoing direct signature");
  const Json body = viewer_json(decode_viewer_packet(
      signedSignal.at("body").get_ref<const std::string&>(), kMaxSignalBodyBytes));
  const std::string sessionId =
      normalize_session_id(body.at("sessionID").get_ref<const std::string&>());
  const std::optional<std::uint64_t> sequence = json_unsigned(body, "sequence");
  // Sequences must rise but may skip numbers. The last one starts at 0, so the first signal needs
  // at least 1.
  require(sessionId == owner_->sessionId() && sequence && *sequence > lastSequence_ &&
              body.contains("kind") && is_outgoing_kind(body.at("kind")),
          "Invalid outgoing direct signal scope");

  Json history = messages_;
  history.push_back(signedSignal);
  if (established_) {
    // Drops from the oldest end and stops at one entry, so the signal just added is kept.
    while (history.size() >= 2 && (history.size() > kMaxEstablishedHistory ||
                                   dump_json(history).size() > kMaxHistoryBytes)) {
      history.erase(history.begin());
    }
  }
  // Before the session is established nothing has been trimmed, so a history that is too long ends
  // here.
  require(history.size() <= kMaxHistory && dump_json(history).size() <= kMaxHistoryBytes,
          "Direct negotiation history exceeds bound");
  messages_ = std::move(history);
  lastSequence_ = *sequence;
  ++generation_;
}

std::string ViewerMacDocument::currentDocument(std::int64_t now) {
  const std::scoped_lock lock(lock_);
  // The upper bound keeps now + kLifetime from overflowing.
  require(!closed_ && now <= INT64_MAX - kLifetime, "Invalid direct document lifetime");
  if (expiresAt_ == 0) expiresAt_ = now + kLifetime;
  // Comes before the expiry check, so an established session gets a new lifetime even after the
  // old one ran out. With a document from second 0, renewal starts at second 781, when 119 seconds
  // are left.
  if (established_ && expiresAt_ - now < kRenewBefore) {
    expiresAt_ = now + kLifetime;
    ++generation_;
  }
  require(expiresAt_ > now, "Direct negotiation expired");
  // The numbers start at 1 and 0, so the first call signs. If signing throws, the built number
  // stays behind and the next call tries again.
  if (builtGeneration_ != generation_) {
    document_ = owner_->signDocument(messages_, expiresAt_, now);
    builtGeneration_ = generation_;
  }
  return document_;
}

void ViewerMacDocument::markEstablished() {
  const std::scoped_lock lock(lock_);
  established_ = true;
}

void ViewerMacDocument::close() {
  const std::scoped_lock lock(lock_);
  closed_ = true;
  messages_ = Json::array();
  document_.clear();
}

std::size_t ViewerMacDocument::historySize() const {
  const std::scoped_lock lock(lock_);
  return messages_.size();
}

}  // namespace pelmar
