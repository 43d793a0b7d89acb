#include "host/documents.h"

#include <format>

namespace pelmar {
namespace {

constexpr int kTrackFps = 60;
constexpr int kTrackBitrate = 20'000'000;
constexpr std::uint32_t kNvidiaVendor = 0x10DE;
constexpr Milliseconds kSampleLifetime{2500};

constexpr int version(bool supported, int number = 1) { return supported ? number : 0; }

Json geometry(const SessionView& session, const StreamInfo& stream) {
  const RECT& rect = stream.display.rect;
  return {{"epoch", session.screen.epoch},
          {"displayID", session.features.configurationLevel >= 1 ? stream.display.id : 1},
          {"originX", rect.left},
          {"originY", rect.top},
          {"logicalWidth", width_of(rect)},
          {"logicalHeight", height_of(rect)},
          {"pixelWidth", stream.pixelWidth},
          {"pixelHeight", stream.pixelHeight}};
}

Json displays(const SessionFeatures& features, const RECT& captured, const ScreenChoices& choices) {
  Json list = Json::array();
  const auto add = [&](const std::string& name, const ScreenChoices::Output& output) {
    list.push_back(
        {{"id", output.id}, {"name", name}, {"width", output.width}, {"height", output.height}});
  };
  if (features.configurationLevel == 0) {
    add("Windows", {1, width_of(captured), height_of(captured)});
    return list;
  }
  for (const auto& output : choices.outputs)
    add(std::format("Display {}", list.size() + 1), output);
  return list;
}

void add_session_keys(Json& document, const SessionView& session, const ServiceFacts& facts) {
  const SessionFeatures& features = session.features;
  const bool curtain = features.curtain && facts.curtain.available;
  document.update({
      {"capabilities", permissionsJson(session, facts.files)},
      {"screenLocked", false},
      {"supportsSessionEnd", true},
      {"windowsSessionModesVersion", version(features.sessionModes)},
      {"windowsViewerActivityVersion", version(features.viewerActivity)},
      {"windowsAudioControlVersion", 1},
      {"windowsAudioOutputVersion", 1},
      {"windowsAudioOutputAvailable", facts.sound.isolationAvailable},
      {"windowsCurtainVersion", version(curtain)},
      {"supportsCurtain", curtain},
      {"curtainActive", facts.curtain.active},
      {"windowsInteractionVersion", version(features.clipboard)},
      {"windowsFileTransferVersion", version(features.files)},
      {"windowsFileTransferResumeVersion", version(facts.files.resumesTransfers)},
      {"windowsMediaVersion", version(features.media)},
      {"supportsMediaLibrary", features.media},
  });
}

void add_input_keys(Json& document, const SessionView& session, const ServiceFacts& facts) {
  const bool control = session.allowed.control;
  document.update({
      {"supportsImmediateClicks", true},
      {"supportsGamepad", true},
      {"desktopInputVersion", 1},
      {"embeddedCursor", false},
      {"windowsInputClockVersion", 1},
      {"windowsTextFocusVersion", 1},
      {"windowsKeyboardVersion", session.features.keyboard.level},
      {"windowsKeyboardExtensionVersion", version(session.features.keyboard.extension)},
      {"windowsNativeGamepadAvailable", control && facts.nativeGamepad},
      {"windowsKeyboardMouseGamepadAvailable", control},
  });
  if (control && facts.pen) document["windowsPenVersion"] = 1;
}

void display_fit_capabilities(Json& document, const SessionFeatures& features,
                              const ScreenChoices& choices) {
  const bool fit = features.dataChannelVideo && !choices.fitUnavailable;
  const bool scale = fit && choices.scalable;
  document.update({
      {"windowsDisplayFitVersion", version(fit)},
      {"windowsDesktopScaleVersion", version(scale, 2)},
      {"windowsDesktopScalePercentVersion", version(scale, 2)},
      {"windowsTabletScaleVersion", version(scale)},
  });
  if (scale && choices.dpiPercent) document["windowsCurrentDpiPercent"] = *choices.dpiPercent;
}

Json bitrate_steps(const SessionFeatures& features) {
  const bool automatic = features.automaticVideoSettings && features.videoIsAdjustable();
  if (automatic && features.s2) return {3'000'000, 5'000'000, 10'000'000, 15'000'000, 20'000'000};
  Json steps = {5'000'000, 10'000'000, 15'000'000, 20'000'000, 30'000'000};
  if (automatic && features.realtimeSettings) steps.insert(steps.end(), {60'000'000, 100'000'000});
  return steps;
}

void add_video_keys(Json& document, const SessionFeatures& features) {
  const bool stream = features.dataChannelVideo;
  const bool reliable = stream && !features.realtimeHEVC;
  const bool configurable = features.configurationLevel >= 2;
  const bool automatic = features.automaticVideoSettings && features.videoIsAdjustable();
  const Json bitrates = bitrate_steps(features);
  document.update({
      {"windowsVideoStatisticsVersion", version(stream && features.statistics)},
      {"windowsVideoFrameRates",
       stream ? Json::array({15, 30, 60, 90, 120}) : Json::array({kTrackFps})},
      {"windowsVideoBitrates", bitrates},
      {"windowsConfigurationVersion", version(stream, features.configurationLevel)},
      {"windowsFixedVideoVersion", version(features.videoIsAdjustable() && configurable)},
      {"windowsBitrateAutoOnlyVersion", version(reliable && configurable && automatic)},
      {"windowsAutomaticVideoVersion", version(automatic)},
      {"windowsAutomaticVideoSettingsVersion", version(automatic, 2)},
  });
  if (features.s2) document["windowsS2Version"] = 1;
  if (reliable) document["windowsChromaVersion"] = 1;
  if (features.realtimeSettings) document["windowsRealtimeHEVCSettingsVersion"] = 1;
  if (features.realtimeKeyframeDeadline) document["windowsRealtimeKeyframeDeadlineVersion"] = 1;
  if (automatic) {
    document["windowsAutomaticVideoFeedbackVersion"] = 1;
    document["windowsAutomaticVideoMaxLongEdge"] = 3840;
    document["windowsAutomaticVideoMaxBitrate"] = bitrates.back();
  }
}

void add_advanced_video_keys(Json& document, const StreamInfo& stream, Json settings) {
  document["windowsComparisonPreflightVersion"] = 1;
  document["windowsComparisonVersion"] = 1;
  document["windowsComparisonPersistentVersion"] = 1;
  if (!settings.is_object()) return;

  const VideoConfiguration& video = stream.video;
  Json& configuration = settings["configuration"];
  configuration = {{"displayID", stream.display.id},
                   {"longEdge", video.targetLongEdge},
                   {"fps", video.fps},
                   {"bitrate", video.targetBitrate},
                   {"automatic", video.automaticVideo},
                   {"fixedVideo", video.fixedVideo}};
  if (video.automaticVideo) configuration["automaticMaxLongEdge"] = video.automaticMaxLongEdge;
  document["windowsAdvancedVideoVersion"] = 1;
  document["windowsAdvancedTransportVersion"] = 1;
  document["windowsAdvancedVideo"] = std::move(settings);
}

const char* state_word(const SessionView& session) {
  if (session.life.interrupted()) return "recovering";
  if (!session.screen.enabled) return "filesOnly";
  if (session.screen.paused) return "paused";
  return session.screen.streaming ? "screen" : "preparing";
}

const char* video_mode_word(const SessionFeatures& features) {
  if (features.s2) return "s2";
  if (features.realtimeHEVC) return "realtimeHEVC";
  return features.dataChannelVideo ? "brimWebRTC" : "standard";
}

const char* probe_eligibility(std::uint32_t vendor) {
  if (vendor == 0) return "unknown";
  return vendor == kNvidiaVendor ? "possible" : "unavailableForCaptureAdapter";
}

}  // namespace

Json permissionsJson(const SessionView& session, const FileRights& files) {
  return {{"view", true},
          {"control", session.allowed.control},
          {"audio", session.allowed.audio},
          {"clipboard", session.allowed.clipboard.load()},
          {"fileRead", files.read},
          {"fileWrite", files.write}};
}

Json hostCapabilities(const SessionView& session, const ServiceFacts& facts,
                      const StreamInfo& stream, const ScreenChoices& choices) {
  const SessionFeatures& features = session.features;
  Json document = {{"hostTimestampMS", session.system.unixMilliseconds()},
                   {"videoTrackID", session.screen.videoTrackID},
                   {"geometry", geometry(session, stream)},
                   {"displays", displays(features, stream.display.rect, choices)}};
  add_session_keys(document, session, facts);
  add_input_keys(document, session, facts);
  display_fit_capabilities(document, features, choices);
  add_video_keys(document, features);
  if (features.dataChannelVideo && !features.realtimeHEVC && !features.s2 &&
      features.configurationLevel >= 2 && choices.hasStreamEncoder) {
    add_advanced_video_keys(document, stream, choices.advancedSettings);
  }
  return document;
}

Json file_status(const SessionView& session, const FileRights& files,
                 const ScreenProgress& progress, bool locked, bool channelReady) {
  const bool filesOnly = !session.screen.enabled;
  const bool withheld = session.screen.withheld;
  Json status = {{"sessionID", session.features.sessionID},
                 {"filesOnly", filesOnly},
                 {"readAllowed", files.read && !withheld},
                 {"locked", locked || withheld},
                 {"direct", true},
                 {"channelReady", channelReady},
                 {"windowsSessionModesVersion", 1}};
  if (withheld) status["windowsProtectedDesktopPaused"] = true;
  if (filesOnly && progress.preparing && progress.recoveryID.empty()) {
    status["windowsNotice"] = "화면 전송을 다시 준비하고 있어요.";
    return status;
  }
  if (!progress.recoveryID.empty()) status["windowsScreenRecoveryID"] = progress.recoveryID;
  if (filesOnly && progress.failureCode) status["windowsScreenFailureCode"] = *progress.failureCode;
  if (!progress.notice.empty()) status["windowsNotice"] = progress.notice;
  return status;
}

Json status_document(const SessionView& session, const ServiceFacts& facts,
                     const std::optional<StreamInfo>& stream) {
  Json document = {
      {"state", state_word(session)},          {"control", session.allowed.control},
      {"audioAllowed", session.allowed.audio}, {"clipboard", session.allowed.clipboard.load()},
      {"fileRead", facts.files.read},          {"fileWrite", facts.files.write}};
  if (!session.screen.enabled || !stream) return document;

  const bool hevc = session.features.dataChannelVideo;
  document.update({
      {"gpu", stream->adapterName},
      {"width", hevc ? stream->pixelWidth : width_of(stream->display.rect)},
      {"height", hevc ? stream->pixelHeight : height_of(stream->display.rect)},
      {"videoMode", video_mode_word(session.features)},
      {"adaptiveBitrate", stream->adaptiveBitrate},
      {"hevc", hevc},
      {"codec", hevc ? "hevc" : "h264"},
      {"transport", "webRTC"},
      {"targetFPS", hevc ? stream->video.fps : kTrackFps},
      {"targetBitrate", hevc ? stream->video.targetBitrate : kTrackBitrate},
      {"audioCapture", facts.sound.recording},
      {"audioOutputIsolated", facts.sound.isolated},
      {"audioOutputNotice", facts.sound.notice},
  });
  if (hevc) {
    document["hevcVisualProbeBackend"] = "NVDEC";
    document["hevcVisualProbeEligibility"] = probe_eligibility(stream->adapterVendor);
  }
  if (session.screen.isShowing() && !session.life.interrupted() &&
      json_string_equals(stream->sample, "windowsEpoch", session.screen.epoch) &&
      session.system.now() - stream->sampledAt < kSampleLifetime) {
    document["sample"] = stream->sample;
  }
  return document;
}

}  // namespace pelmar
