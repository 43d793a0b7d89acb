#include "viewer/session/viewer_authentication.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxNameCharacters = 80;
constexpr std::size_t kMaxOptionsBytes = 4096;
constexpr std::size_t kMaxHostHelloBytes = 8192;
constexpr std::size_t kMaxKindBytes = 64;
constexpr std::size_t kMaxPayloadBytes = 128'000;
constexpr std::uint64_t kReorderWindow = 64;
constexpr std::size_t kMaxBufferedBytes = 1'048'576;
constexpr Seconds kLongestGap{10};
constexpr std::size_t kCodeRoomDigits = 32;
constexpr std::size_t kMaxInitialPayloadBytes = 1024;
constexpr std::string_view kDocumentPrefix = "PSM1:";
constexpr std::size_t kMaxDocumentText = 600'000;
constexpr std::size_t kMaxEnvelopeBytes = 440'000;
constexpr std::size_t kMaxDocumentBodyBytes = 320'000;
constexpr std::size_t kMaxDocumentSignals = 256;
constexpr std::int64_t kLongestDocumentLife = 900;

bool is_document_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {"offer", "answer", "ice", "brim-offer",
                                                "brim-quality"};
  return std::ranges::find(kKinds, kind) != std::end(kKinds);
}

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Bytes decode_member(const Json& object, const char* key, std::size_t maxBytes) {
  return decode_viewer_packet(object.at(key).get_ref<const std::string&>(), maxBytes);
}

std::string id_member(const Json& object, const char* key) {
  return normalize_session_id(object.at(key).get_ref<const std::string&>());
}

bool is_kind(std::string_view kind) { return !kind.empty() && kind.size() <= kMaxKindBytes; }

std::string checked_code_room(std::string room, ViewerAuthentication::Platform platform) {
  require(room.empty() ||
              (room.size() == kCodeRoomDigits && std::ranges::all_of(room, is_lower_hex_digit) &&
               platform == ViewerAuthentication::Platform::mac),
          "Invalid Mac code room");
  return room;
}

PublicKey target_key(std::string_view text, const PublicKey& ownKey) {
  PublicKey key;
  const Bytes decoded = decode_viewer_packet(text, key.size());
  require(decoded.size() == key.size() && !std::ranges::equal(decoded, ownKey),
          "Invalid viewer target key");
  std::ranges::copy(decoded, key.begin());
  return key;
}

// The body of a signed signal, when the signature is that key's.
std::optional<Bytes> verified_body(const Json& signedSignal, const PublicKey& key) {
  Bytes body = decode_member(signedSignal, "body", kMaxSignalBodyBytes);
  const Bytes signature = decode_member(signedSignal, "signature", sizeof(Signature));
  return verify_signature(key, body, signature) ? std::optional(std::move(body)) : std::nullopt;
}

}  // namespace

bool valid_viewer_name(std::string_view name) {
  const auto beginsCharacter = [](char byte) { return (byte & 0xC0) != 0x80; };
  return name.empty() ||
         (!utf8_to_wide_or_empty(name).empty() &&
          std::cmp_less_equal(std::ranges::count_if(name, beginsCharacter), kMaxNameCharacters));
}

Json viewer_json(ByteSpan bytes) {
  require(!nests_too_deeply(text_of(bytes)), "Viewer packet nesting exceeds bound");
  return parse_json(text_of(bytes), bytes.size());
}

ViewerAuthentication::ViewerAuthentication(const KeyPair& ownKeys, std::string_view hostKey,
                                           std::string_view sessionId, const std::string& name,
                                           Json helloOptions, Platform platform,
                                           std::string codeRoom)
    : platform_(platform),
      sessionId_(normalize_session_id(sessionId)),
      ownNonce_(new_session_id()),
      codeRoom_(checked_code_room(std::move(codeRoom), platform)),
      hostKey_(target_key(hostKey, ownKeys.publicKey)),
      ownKeys_(ownKeys),
      ownHello_(std::move(helloOptions)) {
  require(!name.empty() && valid_viewer_name(name) && ownHello_.is_object() &&
              dump_json(ownHello_).size() <= kMaxOptionsBytes,
          "Invalid viewer hello options");
  require(!json_string_equals(ownHello_, "windowsVideoMode", "testS"),
          "Unsupported legacy video codec; update the host");
  for (const char* reserved :
       {"sessionID", "publicKey", "nonce", "name", "initialBrim", "initialDisplayFit"}) {
    require(!ownHello_.contains(reserved), "Reserved viewer hello field");
  }
  const Json proof = sign_viewer_signal(ownKeys_, {{"identityCheck", true}});
  require(verified_body(proof, ownKeys_.publicKey).has_value(), "Viewer signing identity mismatch");
  ownHello_.update({{"sessionID", sessionId_},
                    {"publicKey", base64_encode(ownKeys_.publicKey)},
                    {"nonce", ownNonce_},
                    {"name", name}});
}

void ViewerAuthentication::requireOpen() const { require(!closed_, "Viewer session closed"); }

bool ViewerAuthentication::helloDue() const {
  const std::scoped_lock lock(stateLock_);
  return !closed_ && !connected_ && (!hostSignalReceived_ || desktopBlocked_);
}

Json ViewerAuthentication::helloMessage() const {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  helloIssued_ = true;
  return channel_message("hello", ownHello_);
}

void ViewerAuthentication::sendInitialOffer(std::string_view member, std::string_view kind,
                                            const Json& payload) {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  require(!helloIssued_ && hostHello_.is_null() && member == "initialBrim" &&
              kind == "brim-start" && dump_json(payload).size() <= kMaxInitialPayloadBytes,
          "Invalid initial viewer offer");
  const SignalAddress initial{sessionId_, ownNonce_, std::string(kind)};
  ownHello_[std::string(member)] =
      sign_viewer_signal(ownKeys_, signal_body(initial, 0, {std::string(kind), payload}));
}

HostDocument ViewerAuthentication::openHostDocument(std::string_view document, std::int64_t now) {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  require(isMac() && document.size() >= kDocumentPrefix.size() &&
              document.size() <= kMaxDocumentText && document.starts_with(kDocumentPrefix),
          "Invalid direct viewer document");
  const Bytes envelopeText =
      decode_viewer_packet(document.substr(kDocumentPrefix.size()), kMaxEnvelopeBytes);
  const Json envelope = viewer_json(envelopeText);
  const Bytes body = decode_member(envelope, "body", kMaxDocumentBodyBytes);
  const Bytes signature = decode_member(envelope, "signature", sizeof(Signature));
  require(verify_signature(hostKey_, body, signature), "Direct host document signature rejected");

  const Json content = viewer_json(body);
  require(content.is_object() && content.contains("version") && content.at("version") == 1 &&
              content.at("version").is_number_integer() && json_bool(content, "host") == true,
          "Invalid direct host role");
  const Json& hello = content.at("hello");
  require(hello.is_object(), "Viewer host session mismatch");
  if (id_member(hello, "sessionID") != sessionId_) return {};
  // Only a session made by a code names its room.
  require(codeRoom_.empty() || json_string(content, "codeRequestID").value_or("") == codeRoom_,
          "Mac code room mismatch");
  const Json* expiry = json_member(content, "expiresAt");
  require(expiry != nullptr && (expiry->is_number_integer() || expiry->is_number_unsigned()) &&
              (!expiry->is_number_unsigned() ||
               expiry->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) &&
              now >= 0,
          "Invalid direct document expiry");
  const std::int64_t expiresAt = expiry->get<std::int64_t>();
  const Json* messages = json_member(content, "messages");
  require(now < expiresAt && expiresAt - now <= kLongestDocumentLife && messages != nullptr &&
              messages->is_array() && messages->size() <= kMaxDocumentSignals,
          "Invalid direct host document");
  checkHostHello(hello);
  require(
      documentExpiry_ != 0 && (expiresAt == documentExpiry_ ||
                               (connected_ && json_bool(hello, "supportsBrimTransports") == true)),
      "Direct host document lifetime changed");
  std::string rejection;
  if (const Json* value = json_member(content, "rejection"); value && !value->is_null()) {
    rejection = value->is_string() ? value->get<std::string>() : "?";
    require(rejection.empty() ||
                ((rejection == "account_auth_failed" || rejection == "assistance_declined") &&
                 messages->empty()),
            "Invalid direct host rejection");
  }

  HostDocument opened{.related = true, .hello = hello, .rejection = rejection};
  std::uint64_t previous = 0;
  std::uint64_t delivered = deliveredSequence_;
  for (const Json& message : *messages) {
    OpenedSignal signal = openHostSignal(message);
    require(signal.sequence > previous && is_document_kind(signal.signal.kind),
            "Invalid direct host negotiation batch");
    previous = signal.sequence;
    if (signal.sequence <= deliveredSequence_) continue;
    delivered = signal.sequence;
    opened.signals.push_back(std::move(signal.signal));
  }
  hostHello_ = hello;
  hostSignalReceived_ = true;
  documentExpiry_ = std::max(documentExpiry_, expiresAt);
  deliveredSequence_ = delivered;
  return opened;
}

std::string ViewerAuthentication::signDocument(const Json& messages, std::int64_t expiresAt,
                                               std::int64_t now) {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  require(isMac() && messages.is_array() && messages.size() <= kMaxDocumentSignals,
          "Invalid direct viewer messages");
  require(now >= 0 && now < expiresAt && expiresAt - now <= kLongestDocumentLife &&
              (documentExpiry_ == 0 || expiresAt == documentExpiry_ ||
               (connected_ && json_bool(hostHello_, "supportsBrimTransports") == true)),
          "Invalid direct viewer lifetime");
  Json content = {{"version", 1},
                  {"host", false},
                  {"expiresAt", expiresAt},
                  {"hello", ownHello_},
                  {"messages", messages}};
  if (!codeRoom_.empty()) content["codeRequestID"] = codeRoom_;
  const std::string body = dump_json(content);
  require(body.size() <= kMaxDocumentBodyBytes, "Direct viewer document exceeds bound");
  Signature signature;
  try {
    signature = ownKeys_.sign(bytes_of(body));
  } catch (const std::exception&) {
    throw std::runtime_error("Viewer document signing failed");
  }
  const std::string envelope =
      dump_json({{"body", base64_encode(bytes_of(body))}, {"signature", base64_encode(signature)}});
  require(envelope.size() <= kMaxEnvelopeBytes, "Direct viewer envelope exceeds bound");
  documentExpiry_ = expiresAt;
  helloIssued_ = true;
  return std::string(kDocumentPrefix) + base64_encode(bytes_of(envelope));
}

void ViewerAuthentication::checkHostHello(const Json& hello) const {
  require(hello.is_object() && dump_json(hello).size() <= kMaxHostHelloBytes &&
              id_member(hello, "sessionID") == sessionId_,
          "Viewer host session mismatch");
  require(std::ranges::equal(decode_member(hello, "publicKey", hostKey_.size()), hostKey_) &&
              id_member(hello, "nonce") != ownNonce_,
          "Viewer host identity mismatch");
  const std::optional<std::string> name = json_string(hello, "name");
  require(name && valid_viewer_name(*name), "Invalid viewer host name");
  require(hostHello_.is_null() || hostHello_ == hello, "Viewer host changed during session");
}

void ViewerAuthentication::acceptHostHello(const Json& message) {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  require(!isMac(), "Direct viewer requires signed host document");
  const Json& hello = channel_payload(message, "hello");
  checkHostHello(hello);
  hostHello_ = hello;
}

void ViewerAuthentication::sendSignal(const Signal& signal,
                                      const std::function<void(const Json&)>& deliver) {
  const std::scoped_lock inOrder(sendLock_);
  std::unique_lock lock(stateLock_);
  requireOpen();
  require(!hostHello_.is_null() && outboundSequence_ < UINT64_MAX && is_kind(signal.kind) &&
              signal.payload.dump().size() <= kMaxPayloadBytes,
          "Viewer signal not ready");
  const SignalAddress host{sessionId_, id_member(hostHello_, "nonce"), hostKeyId()};
  const Json message = signal_envelope(
      sign_viewer_signal(ownKeys_, signal_body(host, outboundSequence_ + 1, signal)));
  ++outboundSequence_;
  lock.unlock();
  deliver(message);
}

OpenedSignal ViewerAuthentication::openHostSignal(const Json& signedSignal) const {
  const std::optional<Bytes> text = verified_body(signedSignal, hostKey_);
  require(text.has_value(), "Viewer signal signature rejected");
  const Json body = viewer_json(*text);
  require(id_member(body, "sessionID") == sessionId_ && id_member(body, "nonce") == ownNonce_ &&
              json_string_equals(body, "recipient", key_id_of(ownKeys_.publicKey)),
          "Viewer signal binding rejected");

  OpenedSignal opened{.sequence = json_unsigned(body, "sequence").value_or(0),
                      .signal = {.kind = json_string(body, "kind").value_or("")},
                      .bodyBytes = text->size()};
  require(opened.sequence != 0, "Viewer signal sequence rejected");
  require(is_kind(opened.signal.kind), "Invalid viewer signal kind");
  const Bytes payload = decode_member(body, "payload", kMaxPayloadBytes);
  if (!payload.empty()) opened.signal.payload = viewer_json(payload);
  return opened;
}

std::vector<Signal> ViewerAuthentication::acceptSignal(const Json& message, TimePoint now) {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  require(!isMac() && !hostHello_.is_null(), "Viewer host not selected");
  OpenedSignal opened = openHostSignal(channel_payload(message, "signed"));
  requireOrderInTime(now);
  const std::uint64_t sequence = opened.sequence;
  require(sequence > deliveredSequence_ && sequence - deliveredSequence_ <= kReorderWindow &&
              !reorderBuffer_.contains(sequence) &&
              bufferedBytes_ + opened.bodyBytes <= kMaxBufferedBytes,
          "Viewer signal order rejected");

  if (reorderBuffer_.empty()) waitingSince_ = now;
  bufferedBytes_ += opened.bodyBytes;
  reorderBuffer_.emplace(sequence, std::move(opened));
  hostSignalReceived_ = true;

  std::vector<Signal> due;
  while (auto next = reorderBuffer_.extract(deliveredSequence_ + 1)) {
    ++deliveredSequence_;
    bufferedBytes_ -= next.mapped().bodyBytes;
    if (isDesktopBlockedNotice(next.mapped())) {
      desktopBlocked_ = true;
      continue;
    }
    due.push_back(std::move(next.mapped().signal));
    if (due.back().kind == "offer") desktopBlocked_ = false;
  }
  return due;
}

bool ViewerAuthentication::isDesktopBlockedNotice(const OpenedSignal& opened) const {
  return opened.sequence == 1 && opened.signal == Signal{"windows-desktop-blocked", 1} &&
         agreed("windowsDesktopNoticeVersion");
}

void ViewerAuthentication::requireOrderInTime(TimePoint now) const {
  require(reorderBuffer_.empty() || now - waitingSince_ <= kLongestGap,
          "Viewer signal order timed out");
}

void ViewerAuthentication::checkSignalOrder(TimePoint now) const {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  requireOrderInTime(now);
}

void ViewerAuthentication::markConnected() {
  const std::scoped_lock lock(stateLock_);
  requireOpen();
  require(hostSignalReceived_, "Unverified viewer cannot establish connection");
  connected_ = true;
}

void ViewerAuthentication::close() {
  const std::scoped_lock inOrder(sendLock_);
  const std::scoped_lock lock(stateLock_);
  closed_ = true;
  reorderBuffer_.clear();
  bufferedBytes_ = 0;
  wipe(ownKeys_.privateKey);
}

bool ViewerAuthentication::hostSignalsReady() const {
  const std::scoped_lock lock(stateLock_);
  return hostSignalReceived_ && !closed_;
}

bool ViewerAuthentication::offers(std::string_view member) const {
  const std::scoped_lock lock(stateLock_);
  return json_bool(ownHello_, member) == true;
}

bool ViewerAuthentication::wasConnected() const {
  const std::scoped_lock lock(stateLock_);
  return connected_;
}

bool ViewerAuthentication::hostDesktopBlocked() const {
  const std::scoped_lock lock(stateLock_);
  return desktopBlocked_ && !closed_;
}

std::string ViewerAuthentication::hostName() const {
  const std::scoped_lock lock(stateLock_);
  return closed_ ? "" : json_string(hostHello_, "name").value_or("");
}

bool ViewerAuthentication::agreed(std::string_view name) const {
  return !isMac() && hostSignalReceived_ && json_equals_one(ownHello_, name) &&
         json_equals_one(hostHello_, name);
}

bool ViewerAuthentication::capabilityAgreed(std::string_view name) const {
  const std::scoped_lock lock(stateLock_);
  return agreed(name);
}

}  // namespace pelmar
