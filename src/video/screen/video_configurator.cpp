/*
 * Carries a viewer's request for other video settings or another display to the running stream by
 * the lightest route that fits: a stored field, a bitrate change on the sender, one encoder or
 * sender setting, or a restart of capture and encoder. configureVideo does its checks first and
 * acts after them. A restart may be put off, and then comes back through runDeferred, which runs
 * the checks again. stream_.config() is the shared record of what runs: requests are compared with
 * it, and rollBack puts it back when a restart fails.
 */
#include "video/screen/video_configurator.h"

#include "base/error.h"

namespace pelmar {
namespace {

// Changes the description in place. A missing "fields" is created by the lookup, and anything
// there but an object is replaced by an empty one before the merge. A sender setting overwrites an
// encoder entry of the same name.
void add_sender_fields(Json& description, const S2Settings& settings) {
  Json& fields = description["fields"];
  if (!fields.is_object()) fields = Json::object();
  fields.update(s2_settings_json(settings));
}

}  // namespace

void VideoConfigurator::configureVideo(const Json& request) {
  // These requests get no answer at all. Every answer echoes epoch and requestID through at(),
  // which throws on a missing key, so nothing may be rejected before both are known to be there.
  if (terms_.configurationVersion == 0 || !terms_.streamVideo || !host_.announced() ||
      !json_uuid(request, "epoch") || !json_uuid(request, "requestID")) {
    return;
  }
  const ScreenFlags flags = host_.flags();
  if (!flags.screenEnabled || !flags.videoReady) return reject(request, "screenDisabled");
  if (!json_uuid_equals(request, "epoch", host_.epoch())) return reject(request, "stale");
  if (comparisonActive_ && comparisonActive_()) return reject(request, "busy");
  if (!host_.isLive() || !host_.onOwnDesktop()) return reject(request, "busy");

  // A reference, so the assignments further down change the stream's own configuration. Everything
  // that compares against the old values has to come before them.
  VideoConfig& current = stream_.config();
  const auto parsed = parse_video_request(request, current.settings, terms_);
  if (!parsed) return reject(request, "invalid");
  const auto device = parsed->displayID ? findDisplay(*parsed->displayID) : capturedDevice();
  if (!device) return reject(request, "unavailable");

  const VideoConfig& wanted = parsed->config;
  // automaticMaxLongEdge is left out on purpose: a change of that limit alone counts as the same
  // stream and is merely stored below, without a restart.
  const bool sameStream = *device == capturedDevice() && wanted.settings == current.settings &&
                          wanted.automaticRate == current.automaticRate &&
                          wanted.settingsFixed == current.settingsFixed;
  // An advanced setting has to come alone. The rest of the request must repeat what is running, so
  // that a refused setting leaves no half-applied change of quality or display behind.
  if (parsed->advanced &&
      (!sameStream ||
       (wanted.automaticRate && wanted.automaticMaxLongEdge != current.automaticMaxLongEdge))) {
    return reject(request, "invalid");
  }
  // From here on the new request replaces one still waiting. Placed after the checks, so that a
  // request refused above doesn't cost the viewer the earlier one.
  dropDeferredRequest();
  if (parsed->advanced) return applyAdvanced(request, *parsed->advanced);
  if (sameStream && terms_.configurationVersion >= 2) {
    current.automaticMaxLongEdge = wanted.automaticMaxLongEdge;
    return answerConfiguration(request, "unchanged", "matched");
  }
  // Only the bitrate or how it is steered changes: the S2 and the adaptive realtime stream take
  // that as it runs.
  const bool bitrateStep =
      (terms_.sendPath == SendPath::s2 || (terms_.sendPath == SendPath::realtime &&
                                           terms_.adaptive && terms_.configurationVersion >= 2)) &&
      *device == capturedDevice() && wanted.settings.longEdge == current.settings.longEdge &&
      wanted.settings.fps == current.settings.fps;
  if (bitrateStep) {
    // The sender is asked first. If it refuses, the stored configuration still describes what is
    // running.
    if (!stream_.sender().changeBitrate(wanted)) return reject(request, "unavailable");
    current.settings.bitrate = wanted.settings.bitrate;
    current.automaticMaxLongEdge = wanted.automaticMaxLongEdge;
    current.automaticRate = wanted.automaticRate;
    current.settingsFixed = wanted.settingsFixed;
    return answerConfiguration(request, "unchanged", "matched");
  }
  // A viewer that drags a slider must not restart the encoder at every step.
  if (!deferred_.deferDisplayRequest(host_, request, *this)) restart(request, wanted, *device);
}

// Empty when no output has the id, when the lookup throws a runtime error, or when the id is that
// of the virtual display while a monitor is attached. The virtual display stays eligible if it is
// the one being captured, so a change of quality there still goes through.
std::optional<std::wstring> VideoConfigurator::findDisplay(std::uint32_t id) const {
  try {
    for (const DXGI_OUTPUT_DESC& output : enumerate_desktop_outputs()) {
      std::wstring device = output.DeviceName;
      if (display_id(device) != id) continue;
      // With a monitor attached the virtual display is on its way out.
      if (device == capturedDevice() || device != displays_.virtualDeviceName() ||
          physical_display_state() != PhysicalDisplayState::attached) {
        return device;
      }
    }
  } catch (const std::runtime_error&) {
    // A display that cannot be looked up is not available.
  }
  return std::nullopt;
}

Json VideoConfigurator::advancedSettings() {
  Json description = stream_.encoder()->describeSettings();
  add_sender_fields(description, stream_.sender().settings());
  return description;
}

// Offers the setting to the sender first, and to the encoder if the sender doesn't know the field.
// Either way the answer carries the settings of both and the current configuration, so the viewer
// can refresh its whole view from it.
void VideoConfigurator::applyAdvanced(const Json& request,
                                      const VideoRequest::AdvancedSetting& setting) {
  Json payload = changeSenderSetting(setting);
  if (payload.is_null()) payload = stream_.encoder()->applySettings(setting.field, setting.value);
  if (!payload.is_object()) return reject(request, "unavailable");
  add_sender_fields(payload, stream_.sender().settings());
  payload["configuration"] = describeConfiguration();

  // A payload without a status counts as "unknown", which is the worst case: the viewer is told of
  // the rejection, and then the screen is failed because the encoder's state is no longer certain.
  const std::string status = json_string(payload, "status").value_or("unknown");
  if (status == "applied") {
    answerConfiguration(request, "unchanged", "matched", std::move(payload));
    return stream_.sender().pumpVideo();
  }
  answerConfiguration(request, "rejected", "unavailable", std::move(payload));
  if (status == "unknown") host_.screenFailed("Advanced encoder setting could not be restored");
}

// Null when the setting is not the sender's.
Json VideoConfigurator::changeSenderSetting(const VideoRequest::AdvancedSetting& setting) {
  const auto change = stream_.sender().setSetting(setting.field, setting.value);
  if (change == VideoSendQueue::SettingChange::unknown) return nullptr;
  const bool stored = change == VideoSendQueue::SettingChange::stored;
  // The fields are read after the attempt, so they show the new value if it was stored and the old
  // one if not. A refused value has a null readback.
  return {{"field", setting.field},
          {"requestedValue", setting.value},
          {"readbackValue", stored ? Json(setting.value) : Json()},
          {"rollback", stored ? "notNeeded" : "unchanged"},
          {"status", stored ? "applied" : "rejected"},
          {"fields", advancedSettings().at("fields")}};
}

// Both ids must match the waiting request. A cancel that names a different one leaves it waiting.
void VideoConfigurator::cancelConfiguration(std::string_view requestID, std::string_view epoch) {
  const Json& waiting = deferred_.request();
  if (json_uuid_equals(waiting, "requestID", requestID) &&
      json_uuid_equals(waiting, "epoch", epoch)) {
    deferred_.cancel("cancelled");
  }
}

void VideoConfigurator::restart(const Json& request, const VideoConfig& config,
                                const std::wstring& device) {
  // Noted before anything can fail, so a failed attempt counts as a change too.
  deferred_.noteChange(host_.now());
  const VideoConfig previous = stream_.config();
  // Holding the old device keeps it alive while the new one is installed, so that rollBack can put
  // it back.
  const std::shared_ptr<GpuDevice> previousGpu = stream_.output().gpu;
  std::shared_ptr<GpuDevice> newGpu;
  // The new device is made while the old stream still runs. If that fails, the request is rejected
  // and nothing has been interrupted.
  if (device != capturedDevice() && !ignore_failure([&] { newGpu = make_gpu_device(device); })) {
    return reject(request, "unavailable");
  }

  host_.suspendInput();
  stream_.stopCapture();
  stream_.stopEncoder();
  try {
    if (newGpu) {
      // The old display gets its mode back before the move, while the stream still belongs to it.
      require(stream_.restoreDisplay() != ModeRestore::failed,
              "The previous display mode could not be restored.");
      moveTo(newGpu);
    }
    stream_.config() = config;
    // The automatic rate carries over only if it was already in use and the display stays the
    // same.
    stream_.resetVideoStream(/*keepAutomaticRate=*/previous.automaticRate && !newGpu);
    host_.sendDisplayConfiguration(request, "matched", /*afterDisplayFit=*/false);
  } catch (const std::exception&) {
    return rollBack(request, previous, previousGpu);
  }
  // Reached only after the restart has succeeded, since the failure path returns. Until then the
  // recovery is not abandoned.
  if (newGpu) settleOnNewDisplay();
}

void VideoConfigurator::moveTo(std::shared_ptr<GpuDevice> gpu) {
  // Installed first, because capturedDevice() reads its name from the output's device and the
  // lease depends on whether that is the virtual display.
  stream_.installDevice(std::move(gpu));
  stream_.output().renewLease(displays_, capturedDevice() == displays_.virtualDeviceName());
}

// Starts the previous configuration again and answers "failed". It lets no standard exception out:
// if the old stream can't be started either, the display mode is restored and the screen is
// failed.
void VideoConfigurator::rollBack(const Json& request, const VideoConfig& config,
                                 std::shared_ptr<GpuDevice> gpu) {
  try {
    // The failed attempt may have got as far as starting capture.
    stream_.stopCapture();
    stream_.config() = config;
    // Equal when the display wasn't to change or the failure came before the move; the device and
    // its lease are then left alone.
    if (gpu != stream_.output().gpu) moveTo(std::move(gpu));
    host_.suspendInput();
    stream_.resetVideoStream(/*keepAutomaticRate=*/config.automaticRate);
    host_.sendDisplayConfiguration(request, "failed", /*afterDisplayFit=*/false);
  } catch (const std::exception& error) {
    stream_.restoreDisplay();
    host_.screenFailed(error.what());
  }
}

// The viewer's choice is the display to return to from now on.
void VideoConfigurator::settleOnNewDisplay() {
  recovery_.abandon();
  stream_.output().settleOnNewDisplay(capturedDevice() == displays_.virtualDeviceName());
}

void VideoConfigurator::answerConfiguration(const Json& request, std::string_view status,
                                            std::string_view result, Json advancedVideo) {
  if (terms_.configurationVersion < 2) return;
  // "requestEpoch" is the one the viewer sent and "epoch" the host's own. They differ in the
  // answer to a stale request.
  Json answer = {{"sessionID", terms_.sessionID},
                 {"requestEpoch", request.at("epoch")},
                 {"requestID", request.at("requestID")},
                 {"epoch", host_.epoch()},
                 {"kind", "video"},
                 {"status", status},
                 {"result", result}};
  if (!advancedVideo.is_null()) answer["advancedVideo"] = std::move(advancedVideo);
  // Without a device there are no applied values to report, and describeConfiguration() needs one
  // for the display's name.
  if (stream_.output().gpu) {
    const VideoConfig& config = stream_.config();
    const PixelSize size = stream_.encodeSize();
    answer["fixedVideo"] = config.settingsFixed;
    // Taken from the size really encoded, not from the requested long edge. Both 1920x1080 and
    // 1080x1920 give 1920.
    answer["appliedLongEdge"] = std::max(size.width, size.height);
    answer["appliedFPS"] = config.settings.fps;
    answer["appliedBitrate"] = config.settings.bitrate;
    if (terms_.sendPath != SendPath::realtime) {
      answer["windowsAdvancedVideoConfiguration"] = describeConfiguration();
    }
  }
  host_.sendControl("windowsConfigurationResult", std::move(answer));
}

Json VideoConfigurator::describeConfiguration() const {
  const VideoConfig& config = stream_.config();
  Json description = {{"displayID", display_id(capturedDevice())},
                      {"longEdge", config.settings.longEdge},
                      {"fps", config.settings.fps},
                      {"bitrate", config.settings.bitrate},
                      {"automatic", config.automaticRate},
                      {"fixedVideo", config.settingsFixed}};
  // Left out in the other modes, just as parse_config refuses the key in a request that isn't
  // automatic.
  if (config.automaticRate) description["automaticMaxLongEdge"] = config.automaticMaxLongEdge;
  return description;
}

}  // namespace pelmar
