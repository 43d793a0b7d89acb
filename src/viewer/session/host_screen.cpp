/*
 * Sorts what arrives from the host by channel label, checks it against the screen record and the
 * current stream, and hands on what passes. Video fragments are matched to the stream's identity,
 * file and media bytes go through as they are, and the rest is parsed as control JSON. Stream
 * offers set the identity that later fragments are matched to, so fragments before the first offer
 * are dropped. Screen requests going out are entered in the same record that judges the host's
 * replies.
 */
#include "viewer/session/host_screen.h"

#include "base/error.h"
#include "base/trace.h"
#include "decode/stream/video_fragment.h"
#include "protocol/channel_message.h"

namespace pelmar {

void HostScreen::receiveChannel(std::string_view label, ByteSpan bytes, bool binary) {
  if (label == kReliableVideoLabel) return receiveFragment(bytes, binary);
  if (label == kFilesLabel || label == kFileTransferLabel || label == kMediaLabel) {
    return callbacks_.channelBytes(label, bytes);
  }
  // The depth is checked on the raw text, so a deeply nested message is refused before the parser
  // sees it.
  require(!nests_too_deeply(text_of(bytes)), "Viewer control nesting exceeds bound");
  checkControl(label, parse_json(text_of(bytes), bytes.size()));
}

void HostScreen::receiveFragment(ByteSpan bytes, bool binary) {
  if (streamId_.empty()) return;
  const ByteSpan video = video_fragment_payload(streamId_, bytes, binary);
  // An empty payload marks a fragment of another stream, which is dropped without an error.
  if (!video.empty()) callbacks_.channelBytes(kReliableVideoLabel, video);
}

void HostScreen::checkControl(std::string_view label, const Json& message) {
  require(message.is_object() && message.size() == 1, "Invalid viewer control envelope");
  // Exactly one member is required above because its key is taken as the kind here. Labels other
  // than the control channel skip admit() and need just a valid envelope.
  if (label != kControlLabel || admit(message.begin().key(), message)) {
    callbacks_.control(label, message);
  }
}

// False drops the message quietly, while a throw reports one that disagrees with the record. Kinds
// without a branch here pass.
bool HostScreen::admit(const std::string& kind, const Json& message) {
  if (kind == "changingDisplay" && authentication_.isMac()) {
    record_.changingDisplay();
  } else if (kind == "ready" && authentication_.isMac()) {
    const Json& description = channel_payload(message, kind);
    const std::int64_t now = unix_milliseconds();
    try {
      record_.acceptReady(description, now, /*mac=*/true);
    } catch (const std::exception&) {
      // Uses the same `now` as the refused call, so the traced reason is judged at the same
      // moment.
      trace_event(ConnectionEvent::macViewerConfig, record_.macReadyRefusal(description, now));
      throw;
    }
  } else if (kind == "ready") {
    record_.acceptReady(channel_payload(message, kind), unix_milliseconds());
  } else if (kind == "windowsDisplayConfiguration") {
    const Json& reply = channel_payload(message, kind);
    // A reply the record turns down must not reach the stream, so its offer is left unread.
    if (!record_.acceptDisplayConfiguration(reply, unix_milliseconds())) return false;
    acceptWindowsVideoOffer(reply.at("offer"));
  } else if (kind == "windowsConfigurationResult") {
    return record_.acceptConfigurationResult(channel_payload(message, kind));
  } else if (kind == "fileStatus" && channel_payload(message, kind).value("filesOnly", false)) {
    record_.forgetScreen();
  }
  return true;
}

void HostScreen::acceptWindowsVideoOffer(const Json& offer) {
  require(!json_string_equals(offer, "codec", "h264") ||
              authentication_.capabilityAgreed("windowsH264FallbackVersion"),
          "AVC was not negotiated");
  // Read before acceptStream(), which may settle the pending requests. The callback runs just on
  // the change from some to none.
  const bool hadRequests = record_.hasRequests();
  record_.acceptStream(offer);
  if (hadRequests && !record_.hasRequests()) callbacks_.requestsSettled();

  // With an identity already in use, the offer has to equal the stored one, and neither the
  // description nor the keyframe request is repeated.
  if (!adopt_stream_identity(streamId_, offer.at("id").get<std::string>())) {
    return require(offer == stream_, "Video stream changed without new identity");
  }
  stream_ = offer;
  callbacks_.videoDescription(offer);
  sendSignal_({"windows-brim-keyframe", {{"id", streamId_}}});
}

void HostScreen::acceptMacStream(const Json& description) {
  try {
    record_.acceptStream(description);
  } catch (const std::exception&) {
    trace_event(ConnectionEvent::macViewerConfig, 4);
    throw;
  }
  adopt_stream_identity(streamId_, description.at("id").get<std::string>());
  stream_ = description;
  callbacks_.videoDescription(description);
}

bool HostScreen::sendControl(const Json& message, TimePoint now,
                             const std::function<bool()>& send) {
  const bool isVideo = message.contains("windowsConfigure");
  if (!isVideo && !message.contains("displayFit")) return send();
  // The request is entered in a copy, which replaces the record once send() has succeeded. A
  // refused or failed send thus leaves no request pending.
  ScreenConfigurationRecord updated = record_;
  if (message.size() != 1 ||
      !updated.beginRequest(isVideo ? "video" : "displayFit", message.front().at("_0"), now) ||
      !send()) {
    return false;
  }
  record_ = std::move(updated);
  return true;
}

void HostScreen::reportLateRequest(TimePoint now) {
  if (const auto requestId = record_.takeLateRequest(now)) callbacks_.requestLate(*requestId);
}

}  // namespace pelmar
