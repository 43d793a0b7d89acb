#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "decode/stream/video_packet_framer.h"

// The video route of a Mac host: records of its own kinds, carried on the "brim-hevc" channel
// behind the route's identity. See docs/viewer.md.
namespace pelmar {

enum MacRecordKind : std::uint8_t {
  kMacParameterSets = 0,
  kMacPicture = 1,
  kMacHeartbeatRequest = 10,
  kMacHeartbeatAnswer = 11,
  kMacHeartbeat = 13,
  kMacDeliveryAck = 246,
  kMacConfigurationReport = 247,
  kMacAdmission = 248,
  kMacKeyframeRequest = 249,
  kMacControl = 250,
};

constexpr std::size_t kMacIdentityBytes = 36;
constexpr std::size_t kMaxMacRouteMessageBytes = 16'384;
constexpr std::size_t kMaxMacRoutePartBytes = kMaxMacRouteMessageBytes - kMacIdentityBytes;
constexpr std::size_t kMaxMacPayloadBytes = 32'768;
constexpr std::size_t kMaxMacRecordBytes = kMaxMacPayloadBytes + 14;
// What the channel may hold, with the record to send, before a record waits.
constexpr std::size_t kMacSendLimit = 65'536;
constexpr std::size_t kMacPointerSendLimit = 2048;
constexpr std::size_t kMacGamepadSendLimit = 4096;
constexpr std::size_t kMacSendMargin = 108;

struct MacQuality {
  bool operator==(const MacQuality&) const = default;

  int longEdge = 1920;
  int fps = 60;
  int bitrate = 20'000'000;
};

// The values that a Mac's quality may take.
constexpr int kMacLongEdges[] = {1280, 1920, 2560, 3200, 4096};
constexpr int kMacFrameRates[] = {15, 30, 60, 90, 120};
constexpr int kMacBitrates[] = {5'000'000, 10'000'000, 15'000'000, 20'000'000, 30'000'000};

bool is_mac_quality(const MacQuality& quality);
// Whether `value` is a JSON number equal to one of `values`.
bool json_equals_any(const Json& value, std::span<const int> values);

// One `MacVideoPacket` record. Throws "Invalid outbound Mac video control" for a payload over
// 32,768 bytes or a timestamp that is not finite and non-negative.
Bytes mac_record(std::uint8_t kind, ByteSpan payload, double timestamp);

// The viewer's end of the route. One thread, the session's, once the connection exists.
class ViewerMacVideo {
 public:
  // Whether a record went out.
  using Sender = std::function<bool(ByteSpan record)>;
  using PacketSink = std::function<void(ReceiverPacket)>;
  using ControlSink = std::function<void(const Json&)>;

  // `preferH264`: this PC has no hardware HEVC decoder, so the route asks for H.264.
  ViewerMacVideo(MacQuality initial, bool preferH264);
  ~ViewerMacVideo();
  ViewerMacVideo(const ViewerMacVideo&) = delete;
  ViewerMacVideo& operator=(const ViewerMacVideo&) = delete;

  // Of the route's P-256 key, in base64: its DER SubjectPublicKeyInfo, and the SHA-256 of that.
  const std::string& spki() const { return spki_; }
  std::string fingerprint() const;

  // True for a new offer, false for the same one again. Throws on a refusal and keeps the route.
  bool acceptOffer(const Json& offer);
  // Null while no offer was taken.
  Json streamDescription() const;
  // The `MacQualitySettings` document of the current quality.
  Json qualitySettings() const;
  bool validQuality(const Json& message) const;
  // Of a message that validQuality accepted.
  void takeQuality(const Json& message);
  MacQuality quality() const { return quality_; }

  // The route identity in lower case; empty until an offer is taken.
  const std::string& identity() const { return identity_; }
  bool admitted() const { return admitted_; }
  bool h264() const;

  // Sends the admission record when one is due.
  void admit(const Sender& send);
  // One message of the channel. Throws what ends the connection.
  void receive(ByteSpan message, bool binary, const Sender& send, const PacketSink& packets,
               const ControlSink& controls);
  // The heartbeat answer that could not go out, and the delivery acknowledgement.
  void tick(TimePoint now, const Sender& send);
  // Sends a key-frame request for the route's own stream, at most once in 250 ms.
  void requestKeyframe(std::string_view streamId, TimePoint now, const Sender& send);

  bool sendControl(const Json& message, const Sender& send);
  bool sendRecord(std::uint8_t kind, const Sender& send, ByteSpan payload, double timestamp);

 private:
  void handle(ReceiverPacket packet, const Sender& send, const PacketSink& packets,
              const ControlSink& controls);

  struct Key;
  std::unique_ptr<Key> key_;
  std::string spki_;
  Sha256Digest fingerprint_{};
  std::string identity_;
  VideoPacketFramer framer_;
  const bool preferH264_;
  Json offer_;
  MacQuality quality_;
  bool admitted_ = false;
  bool deliveryFeedback_ = false;
  std::optional<double> pendingHeartbeat_;
  std::uint64_t receivedBytes_ = 0;
  std::uint64_t acknowledgedBytes_ = 0;
  TimePoint lastAcknowledgement_{};
  TimePoint lastKeyframeRequest_{};
};

}  // namespace pelmar
