#include "protocol/hello.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace pelmar {
namespace {

constexpr std::size_t kIdentifierLength = 36;
constexpr std::size_t kMaxEdgeBodyBytes = 2048;
constexpr std::size_t kMaxEdgePayloadBytes = 32;
constexpr std::array<std::string_view, 3> kVideoModeNames = {"standard", "brimWebRTC",
                                                             "realtimeHEVC"};

bool is_one_of(const Json& value, std::initializer_list<int> accepted) {
  return std::ranges::any_of(accepted, [&](int number) { return value == number; });
}

// A member of another JSON type fails with the JSON library's type error, as reading it as a
// number does. A number counts as it stands, so that nothing wraps or rounds into an accepted
// value.
Json number_member(const Json& body, const char* key, int fallback) {
  const Json* member = json_member(body, key);
  if (!member) return fallback;
  static_cast<void>(member->get<double>());
  return *member;
}

int accepted_number(const Json& value, std::initializer_list<int> accepted, const char* refusal) {
  require(is_one_of(value, accepted), refusal);
  return value.get<int>();
}

int read_number(const Json& body, const char* key, int fallback,
                std::initializer_list<int> accepted, const char* refusal) {
  return accepted_number(number_member(body, key, fallback), accepted, refusal);
}

// The newer keys are stricter: only an integer will do.
int read_integer(const Json& body, const char* key, int highest, const char* refusal) {
  std::int64_t value = 0;
  require(json_bounded_int(body, key, 0, highest, value), refusal);
  return static_cast<int>(value);
}

bool is_number_one(const Json& body, const char* key) { return json_number(body, key) == 1.0; }

Bytes decode_member(const Json& object, const char* key) {
  return base64_decode(object.at(key).get_ref<const std::string&>());
}

void read_identity(const Json& body, const ExpectedViewer& expected, ViewerHello& hello) {
  const Bytes key = decode_member(body, "publicKey");
  hello.sessionID = body.at("sessionID").get<std::string>();
  hello.nonce = body.at("nonce").get<std::string>();
  require(key.size() == hello.publicKey.size() && hello.sessionID.size() == kIdentifierLength &&
              hello.nonce.size() == kIdentifierLength,
          "Invalid Windows viewer hello");
  require(ascii_lower(hello.sessionID) == expected.sessionID &&
              base64_encode(key) == expected.publicKey,
          "Account session identity mismatch");
  std::ranges::copy(key, hello.publicKey.begin());
}

VideoMode read_video_mode(const Json& body) {
  const auto name = std::ranges::find(kVideoModeNames, body.value("windowsVideoMode", "standard"));
  require(name != kVideoModeNames.end(), "Unsupported Windows video mode");
  return static_cast<VideoMode>(name - kVideoModeNames.begin());
}

void read_rate_control_versions(const Json& body, ViewerHello& hello) {
  hello.automaticVideoSettingsVersion =
      read_integer(body, "windowsAutomaticVideoSettingsVersion", 2,
                   "Unsupported automatic video settings version");
  hello.realtimeHEVCSettingsVersion =
      read_integer(body, "windowsRealtimeHEVCSettingsVersion",
                   hello.videoMode == VideoMode::realtimeHEVC ? 1 : 0,
                   "Unsupported realtime HEVC settings version");
  hello.realtimeKeyframeDeadlineVersion = read_integer(
      body, "windowsRealtimeKeyframeDeadlineVersion", hello.realtimeHEVCSettingsVersion,
      "Unsupported realtime keyframe deadline version");
}

void read_feature_versions(const Json& body, ViewerHello& hello) {
  const auto version = [&](const char* key, const char* refusal) {
    return read_number(body, key, 0, {0, 1}, refusal);
  };
  hello.curtainVersion = version("windowsCurtainVersion", "Unsupported Windows curtain version");
  hello.statisticsVersion =
      version("windowsVideoStatisticsVersion", "Unsupported Windows statistics version");
  hello.fileTransferVersion =
      version("windowsFileTransferVersion", "Unsupported Windows file transfer version");
  hello.mediaVersion = version("windowsMediaVersion", "Unsupported Windows media version");
  hello.interactionVersion =
      version("windowsInteractionVersion", "Unsupported Windows interaction version");
  hello.viewerActivityVersion =
      version("windowsViewerActivityVersion", "Unsupported Windows activity version");
  hello.configurationVersion = read_number(body, "windowsConfigurationVersion", 0, {0, 1, 2},
                                           "Unsupported Windows configuration version");
  // Older hosts refuse version 2, so a viewer may ask for it as version 1 and this flag.
  const int stable = version("windowsStableConfigurationVersion",
                             "Unsupported Windows stable configuration version");
  if (hello.configurationVersion == 1 && stable == 1) hello.configurationVersion = 2;
}

void read_codec_options(const Json& body, ViewerHello& hello) {
  const bool reliable = hello.videoMode == VideoMode::brimWebRTC;
  hello.s2GeneralMode = body.contains("windowsS2Version");
  require(!hello.s2GeneralMode ||
              (json_equals_one(body, "windowsS2Version") && reliable &&
               hello.configurationVersion == 2 && hello.automaticVideoSettingsVersion == 2),
          "Unsupported Windows general mode");
  hello.h264Fallback =
      hello.usesBrimTransport() && is_number_one(body, "windowsH264FallbackVersion");
  hello.preferH264 =
      hello.h264Fallback && json_string(body, "windowsPreferredVideoCodec") == "h264";
  hello.chroma444 = reliable && json_string(body, "windowsChromaPreference") == "444";
  hello.hdrPq = hello.usesBrimTransport() && json_equals_one(body, "windowsHDRPQVersion");
}

void read_session_modes(const Json& body, ViewerHello& hello) {
  hello.filesOnly = body.value("filesOnly", false);
  hello.sessionModesVersion = read_integer(body, "windowsSessionModesVersion", 1,
                                           "Unsupported Windows session modes version");
  if (hello.sessionModesVersion == 1) {
    require(hello.usesBrimTransport() && hello.configurationVersion == 2 &&
                hello.viewerActivityVersion == 1 &&
                (hello.mediaVersion != 0 || hello.fileTransferVersion != 0) &&
                body.value("supportsFileSessions", false) &&
                body.value("supportsSessionModes", false),
            "Windows session mode negotiation incomplete");
  }
  require(!hello.filesOnly || hello.sessionModesVersion == 1,
          "Windows file-only connection needs session mode support");
}

// The hello itself is not signed, so the one value in it that sizes the stream carries a signature.
int read_initial_video_edge(const Json& signedEdge, const ViewerHello& hello) {
  constexpr std::string_view kPurpose = "windows-initial-video-edge";
  const Bytes text = decode_member(signedEdge, "body");
  require(text.size() <= kMaxEdgeBodyBytes &&
              verify_signature(hello.publicKey, text, decode_member(signedEdge, "signature")),
          "Invalid initial video signature");
  const Json body = parse_json(text_of(text), kMaxEdgeBodyBytes);
  require(json_string(body, "sessionID") == hello.sessionID &&
              json_string(body, "nonce") == hello.nonce &&
              json_string(body, "recipient") == kPurpose && json_string(body, "kind") == kPurpose &&
              json_number(body, "sequence") == 0.0,
          "Invalid initial video identity");
  const Json edge = try_parse_json(text_of(decode_member(body, "payload")), kMaxEdgePayloadBytes)
                        .value_or(Json());
  require(edge.is_number_integer() && is_one_of(edge, {960, 1280, 1920, 2560, 3840}),
          "Invalid initial video edge");
  return edge.get<int>();
}

}  // namespace

const Json& hello_body(const Json& message) { return message.at("hello").at("_0"); }

Json hello_message(Json body) { return {{"hello", {{"_0", std::move(body)}}}}; }

ViewerHello read_viewer_hello(const Json& body, const ExpectedViewer& expected) {
  ViewerHello hello;
  read_identity(body, expected, hello);
  hello.videoMode = read_video_mode(body);

  // Read here, checked once the rest has been.
  const Json fps = number_member(body, "windowsVideoFPS", 60);
  const Json keyboard = number_member(body, "windowsKeyboardVersion", 1);
  // Of any type: what is not a number from 0 to 1 is refused with the extension's own reason.
  constexpr const char* kBadExtension = "Unsupported Windows keyboard extension";
  const Json extension = body.value("windowsKeyboardExtensionVersion", Json(0));
  require(extension.is_number() && extension >= 0 && extension <= 1, kBadExtension);
  hello.keyboardExtensionVersion = extension == 1 ? 1 : 0;
  require(hello.keyboardExtensionVersion == 0 || keyboard == 2, kBadExtension);

  read_rate_control_versions(body, hello);
  read_feature_versions(body, hello);
  read_codec_options(body, hello);
  hello.keyboardVersion = accepted_number(keyboard, {1, 2}, "Unsupported Windows keyboard version");
  hello.videoFps = accepted_number(fps, {30, 60, 120}, "Unsupported Windows frame rate");
  read_session_modes(body, hello);

  const Json* edge = json_member(body, "windowsInitialVideoEdge");
  if (edge && !edge->is_null() && !hello.filesOnly && hello.usesBrimTransport() &&
      hello.automaticVideoSettingsVersion == 2) {
    hello.initialVideoEdge = read_initial_video_edge(*edge, hello);
  }
  hello.protectedDesktopResume = is_number_one(body, "windowsProtectedDesktopResumeVersion");
  hello.protectedDesktopPauseInPlace =
      hello.protectedDesktopResume && hello.sessionModesVersion == 1 &&
      json_bool(body, "windowsProtectedDesktopPauseInPlace") == true;
  return hello;
}

Json host_hello_body(const HostHello& host, const ViewerHello& viewer, const Json& viewerBody) {
  // What the session can really do is reported once it is up; these three stay false here.
  Json body = {
      {"supportsLockedSession", false},
      {"supportsCurtain", false},
      {"supportsEmbeddedCursor", false},
      {"sessionID", viewer.sessionID},
      {"publicKey", base64_encode(host.publicKey)},
      {"nonce", host.nonce},
      {"name", "Pelmar Windows"},
      {"windowsVideoMode", kVideoModeNames.at(static_cast<std::size_t>(viewer.videoMode))},
      {"windowsVideoFPS", viewer.videoFps},
      {"supportsFileSessions", viewer.sessionModesVersion == 1},
      {"supportsSessionModes", viewer.sessionModesVersion == 1},
      {"windowsSessionModesVersion", viewer.sessionModesVersion},
      {"windowsCurtainVersion", viewer.curtainVersion},
  };
  const std::pair<const char*, bool> versions[] = {
      {"windowsDesktopNoticeVersion", is_number_one(viewerBody, "windowsDesktopNoticeVersion")},
      {"windowsDesktopWaitVersion",
       host.blocked && desktop_wait_mode(viewerBody) == DesktopWaitMode::wait},
      {"windowsProtectedDesktopResumeVersion", viewer.protectedDesktopResume},
      {"windowsH264FallbackVersion", viewer.h264Fallback},
      {"windowsS2Version", viewer.s2GeneralMode},
      {"windowsRealtimeHEVCSettingsVersion", viewer.realtimeHEVCSettingsVersion != 0},
      {"windowsRealtimeKeyframeDeadlineVersion", viewer.realtimeKeyframeDeadlineVersion != 0},
  };
  for (const auto& [key, agreed] : versions) {
    if (agreed) body[key] = 1;
  }
  if (viewer.protectedDesktopPauseInPlace) body["windowsProtectedDesktopPauseInPlace"] = true;
  if (!host.buttonChallenge.empty()) body["windowsButtonChallenge"] = host.buttonChallenge;
  return body;
}

DesktopWaitMode desktop_wait_mode(const Json& viewerBody) {
  if (viewerBody.contains("windowsDesktopNoticeVersion")) return DesktopWaitMode::notice;
  const bool waits = viewerBody.contains("windowsDesktopWaitVersion") &&
                     json_bool(viewerBody, "filesOnly") != true;
  return waits ? DesktopWaitMode::wait : DesktopWaitMode::none;
}

Json outbound_hello_options(bool canDecodeHevc) {
  Json options = {
      {"windowsVideoMode", "brimWebRTC"}, {"windowsVideoFPS", 60},
      {"windowsKeyboardVersion", 2},      {"windowsKeyboardExtensionVersion", 1},
      {"windowsConfigurationVersion", 2}, {"windowsViewerActivityVersion", 1},
      {"windowsInteractionVersion", 1},   {"windowsFileTransferVersion", 1},
      {"windowsH264FallbackVersion", 1},  {"windowsSessionModesVersion", 1},
      {"supportsFileSessions", true},     {"supportsSessionModes", true},
  };
  if (!canDecodeHevc) options["windowsPreferredVideoCodec"] = "h264";
  return options;
}

Json viewer_capabilities(bool lockedSession) {
  return {
      {"supportsBrimTransports", true},
      {"supportsBrimDirectOnly", true},
      {"supportsVideoTuning", true},
      {"supportsStutterTest", true},
      {"supportsDisplayPacingTest", true},
      {"supportsPacedBacklogTest", true},
      {"supportsEmbeddedCursor", false},
      {"supportsSessionModes", false},
      {"supportsFileSessions", false},
      {"supportsCurtain", false},
      {"supportsLockedSession", lockedSession},
  };
}

}  // namespace pelmar
