#pragma once

#include <string_view>

#include "base/json.h"

// A message on a data channel is {"<kind>": {"_0": <payload>}}, as UTF-8 in one binary message.
namespace pelmar {

constexpr std::string_view kRealtimeVideoLabel = "brim-realtime-v1";
constexpr std::string_view kReliableVideoLabel = "brim-hevc";
constexpr std::string_view kS2VideoLabel = "brim-hevc-s2-v2";
constexpr std::string_view kControlLabel = "control-reliable";
constexpr std::string_view kPointerLabel = "pointer-fast";
constexpr std::string_view kClipboardLabel = "clipboard";
constexpr std::string_view kMediaLabel = "media-library";
constexpr std::string_view kFilesLabel = "files";
// A Mac's files take this channel in the place of "files".
constexpr std::string_view kFileTransferLabel = "file-transfer";
// The viewer opens these two.
constexpr std::string_view kMicrophoneLabel = "pelmar-mic-v1";
constexpr std::string_view kMicrophoneDemandLabel = "pelmar-mic-demand-v1";

// Which of the two control channels a message came on. Each has its own sequence numbers.
enum class Lane { reliable, fast };

inline Json channel_message(std::string_view kind, Json payload) {
  Json message;
  message[kind]["_0"] = std::move(payload);
  return message;
}

// Throws the JSON library's error when the message has no such payload.
inline const Json& channel_payload(const Json& message, std::string_view kind) {
  return message.at(kind).at("_0");
}

}  // namespace pelmar
