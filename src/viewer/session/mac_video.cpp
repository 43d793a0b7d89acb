#include "viewer/session/mac_video.h"

#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/encoding.h"
#include "base/error.h"
#include "base/session_id.h"
#include "decode/stream/parameter_sets.h"
#include "viewer/session/viewer_authentication.h"

namespace pelmar {
namespace {

constexpr std::size_t kSpkiBytes = 91;
constexpr std::size_t kMaxOfferBytes = 8192;
constexpr std::size_t kMaxTrackBytes = 100;
constexpr std::size_t kMaxConfigurationReportBytes = 2048;
constexpr Microseconds kAcknowledgementInterval{250'000};
constexpr Microseconds kKeyframeInterval{250'000};

bool listed(const Json& object, const char* key, std::span<const int> values) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_number_integer() && json_equals_any(*value, values);
}

bool is_null_or_absent(const Json& object, const char* key) {
  const Json* value = json_member(object, key);
  return value == nullptr || value->is_null();
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

std::string codec_of(const Json& offer) { return json_string(offer, "codec").value_or("hevc"); }

}  // namespace

struct ViewerMacVideo::Key {
  ~Key() { EC_KEY_free(key); }
  EC_KEY* key = nullptr;
};

bool is_mac_quality(const MacQuality& quality) {
  const auto in = [](std::span<const int> values, int value) {
    return std::ranges::find(values, value) != values.end();
  };
  return in(kMacLongEdges, quality.longEdge) && in(kMacFrameRates, quality.fps) &&
         in(kMacBitrates, quality.bitrate);
}

bool json_equals_any(const Json& value, std::span<const int> values) {
  return value.is_number() &&
         std::ranges::any_of(values, [&](int allowed) { return value == allowed; });
}

Bytes mac_record(std::uint8_t kind, ByteSpan payload, double timestamp) {
  require(payload.size() <= kMaxMacPayloadBytes && std::isfinite(timestamp) && timestamp >= 0,
          "Invalid outbound Mac video control");
  Bytes record;
  record.reserve(14 + payload.size());
  record.push_back(kind);
  append_big_endian(record, std::bit_cast<std::uint64_t>(timestamp));
  record.push_back(0);
  append_big_endian(record, static_cast<std::uint32_t>(payload.size()));
  append(record, payload);
  return record;
}

ViewerMacVideo::ViewerMacVideo(MacQuality initial, bool preferH264)
    : key_(std::make_unique<Key>()), preferH264_(preferH264), quality_(initial) {
  key_->key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  require(key_->key != nullptr && EC_KEY_generate_key(key_->key) == 1,
          "Viewer ephemeral key unavailable");
  require(i2d_EC_PUBKEY(key_->key, nullptr) == static_cast<int>(kSpkiBytes),
          "Invalid viewer P256 SPKI");
  std::array<std::uint8_t, kSpkiBytes> der{};
  std::uint8_t* cursor = der.data();
  require(i2d_EC_PUBKEY(key_->key, &cursor) == static_cast<int>(kSpkiBytes) &&
              cursor == der.data() + der.size(),
          "Viewer SPKI serialization failed");
  spki_ = base64_encode(der);
  fingerprint_ = sha256(der);
  require(is_mac_quality(initial), "Unsupported initial Mac quality");
}

ViewerMacVideo::~ViewerMacVideo() = default;

std::string ViewerMacVideo::fingerprint() const { return base64_encode(fingerprint_); }

bool ViewerMacVideo::h264() const { return codec_of(offer_) == "h264"; }

bool ViewerMacVideo::acceptOffer(const Json& offer) {
  require(offer.is_object() && dump_json(offer).size() <= kMaxOfferBytes &&
              json_string_equals(offer, "transport", "webRTC") &&
              json_bool(offer, "directOnly") == true && is_null_or_absent(offer, "relayID") &&
              json_member(offer, "port") != nullptr && offer.at("port").is_number_integer() &&
              offer.at("port") == 1 && json_member(offer, "addresses") != nullptr &&
              offer.at("addresses") == Json::array() &&
              offer.at("serverFingerprint") == fingerprint(),
          "Mac video offer binding rejected");
  const Json* candidates = json_member(offer, "tcpCandidates");
  require(candidates == nullptr || candidates->is_null() || *candidates == Json::array(),
          "Unexpected Mac RTC address candidates");
  const std::optional<std::string> track = json_string(offer, "trackID");
  require(track && !track->empty() && track->size() <= kMaxTrackBytes, "Invalid Mac video track");
  const Json* feedback = json_member(offer, "deliveryFeedback");
  require(feedback == nullptr || feedback->is_null() || feedback->is_boolean(),
          "Invalid Mac feedback negotiation");
  const Json* codec = json_member(offer, "codec");
  require(codec == nullptr || *codec == "hevc" || (preferH264_ && *codec == "h264"),
          "Unsupported Mac video codec");
  const std::string id = normalize_session_id(offer.at("id").get_ref<const std::string&>());

  if (!offer_.is_null() &&
      normalize_session_id(offer_.at("id").get_ref<const std::string&>()) == id) {
    require(offer_ == offer, "Mac video offer changed without an epoch");
    return false;
  }
  identity_ = lower(id);
  framer_.reset();
  pendingHeartbeat_.reset();
  receivedBytes_ = 0;
  acknowledgedBytes_ = 0;
  lastAcknowledgement_ = {};
  lastKeyframeRequest_ = {};
  offer_ = offer;
  admitted_ = false;
  deliveryFeedback_ = feedback != nullptr && *feedback == true;
  return true;
}

Json ViewerMacVideo::streamDescription() const {
  if (offer_.is_null()) return nullptr;
  return {{"version", 1},          {"codec", codec_of(offer_)},
          {"transport", "webRTC"}, {"presentation", "pacedBacklog"},
          {"id", offer_.at("id")}, {"trackID", offer_.at("trackID")},
          {"fps", quality_.fps}};
}

Json ViewerMacVideo::qualitySettings() const {
  Json settings = {{"longEdge", quality_.longEdge},
                   {"fps", quality_.fps},
                   {"bitrate", quality_.bitrate},
                   {"brimMode", true},
                   {"brimClientFingerprint", fingerprint()},
                   {"brimTransport", "webRTC"},
                   {"userTuned", true},
                   {"stutterTest", 5}};
  if (preferH264_) settings["preferredVideoCodec"] = "h264";
  return settings;
}

bool ViewerMacVideo::validQuality(const Json& message) const {
  if (!message.is_object() || message.size() != 1 || !message.contains("qualitySettings")) {
    return false;
  }
  const Json& wrapper = message.at("qualitySettings");
  if (!wrapper.is_object() || wrapper.size() != 1 || !wrapper.contains("_0")) return false;
  const Json& settings = wrapper.at("_0");
  if (!settings.is_object() || !listed(settings, "longEdge", kMacLongEdges) ||
      !listed(settings, "fps", kMacFrameRates) || !listed(settings, "bitrate", kMacBitrates)) {
    return false;
  }
  Json expected = qualitySettings();
  for (const char* key : {"longEdge", "fps", "bitrate"}) expected[key] = settings.at(key);
  return expected == settings;
}

void ViewerMacVideo::takeQuality(const Json& message) {
  const Json& settings = message.at("qualitySettings").at("_0");
  quality_ = {.longEdge = settings.at("longEdge").get<int>(),
              .fps = settings.at("fps").get<int>(),
              .bitrate = settings.at("bitrate").get<int>()};
}

bool ViewerMacVideo::sendRecord(std::uint8_t kind, const Sender& send, ByteSpan payload,
                                double timestamp) {
  if (identity_.empty()) return false;
  return send(mac_record(kind, payload, timestamp));
}

bool ViewerMacVideo::sendControl(const Json& message, const Sender& send) {
  if (!admitted_ || !message.is_object() || message.size() != 1) return false;
  const std::string text = dump_json(message);
  if (text.size() > kMaxMacPayloadBytes) return false;
  return sendRecord(kMacControl, send, bytes_of(text), 0);
}

void ViewerMacVideo::admit(const Sender& send) {
  if (admitted_ || offer_.is_null() || identity_.empty()) return;
  admitted_ = sendRecord(kMacAdmission, send, {}, 0);
}

void ViewerMacVideo::receive(ByteSpan message, bool binary, const Sender& send,
                             const PacketSink& packets, const ControlSink& controls) {
  if (identity_.empty()) return;
  require(
      binary && message.size() > kMacIdentityBytes && message.size() <= kMaxMacRouteMessageBytes,
      "Invalid viewer video fragment");
  if (!std::ranges::equal(message.first(kMacIdentityBytes), bytes_of(identity_))) return;
  require(admitted_, "Mac video arrived before admission");
  framer_.feed(message.subspan(kMacIdentityBytes),
               [&](ReceiverPacket packet) { handle(std::move(packet), send, packets, controls); });
}

void ViewerMacVideo::handle(ReceiverPacket packet, const Sender& send, const PacketSink& packets,
                            const ControlSink& controls) {
  const auto kind = static_cast<std::uint8_t>(packet.kind);
  const auto requireEmpty = [&] { require(packet.payload.empty(), "Invalid Mac video heartbeat"); };
  switch (kind) {
    case kMacParameterSets:
      ParameterSets(packet.payload, h264() ? VideoCodec::h264 : VideoCodec::hevc);
      packets(std::move(packet));
      return;
    case kMacPicture: {
      const std::uint64_t added = packet.payload.size() + 14;
      require(!packet.payload.empty() && receivedBytes_ <= UINT64_MAX - added,
              "Invalid Mac received byte count");
      receivedBytes_ += added;
      packets(std::move(packet));
      return;
    }
    case kMacHeartbeatRequest:
      requireEmpty();
      if (!sendRecord(kMacHeartbeatAnswer, send, {}, packet.timestamp)) {
        pendingHeartbeat_ = packet.timestamp;
      }
      return;
    case kMacHeartbeatAnswer:
    case kMacHeartbeat:
      requireEmpty();
      return;
    case kMacConfigurationReport:
      require(packet.payload.size() <= kMaxConfigurationReportBytes,
              "Mac configuration report exceeds bound");
      return;
    case kMacControl: {
      require(packet.payload.size() <= kMaxMacPayloadBytes, "Mac control exceeds bound");
      const Json control = viewer_json(packet.payload);
      require(control.is_object() && control.size() == 1, "Invalid Mac control envelope");
      controls(control);
      return;
    }
    default:
      throw std::runtime_error("Unexpected Mac video packet kind");
  }
}

void ViewerMacVideo::tick(TimePoint now, const Sender& send) {
  if (!admitted_) return;
  if (pendingHeartbeat_ && sendRecord(kMacHeartbeatAnswer, send, {}, *pendingHeartbeat_)) {
    pendingHeartbeat_.reset();
  }
  if (deliveryFeedback_ && receivedBytes_ != acknowledgedBytes_ &&
      now - lastAcknowledgement_ >= kAcknowledgementInterval) {
    Bytes total;
    append_big_endian(total, receivedBytes_);
    if (sendRecord(kMacDeliveryAck, send, total, 0)) {
      acknowledgedBytes_ = receivedBytes_;
      lastAcknowledgement_ = now;
    }
  }
}

void ViewerMacVideo::requestKeyframe(std::string_view streamId, TimePoint now, const Sender& send) {
  if (!is_uuid(streamId) || lower(std::string(streamId)) != identity_ || !admitted_ ||
      now - lastKeyframeRequest_ < kKeyframeInterval) {
    return;
  }
  if (sendRecord(kMacKeyframeRequest, send, {}, 0)) lastKeyframeRequest_ = now;
}

}  // namespace pelmar
