/*
 * Answers the viewer's requests to compare video at a bitrate and key interval derived from the
 * frame rate. A query only reports what the encoder could do, while a run applies the targets and
 * later puts the old values back. Both pass through `accept`, which drops what does not belong to
 * this session and begins the answer. A run claims the send queue and goes by the values read back
 * from the encoder, not by the calls alone. Once its bitrate is applied it ends through
 * `restoreVideoSettings`, and the outcome of the last finished run is kept for repeated requests.
 */
#include "video/screen/video_comparison.h"

#include <limits>

#include "base/process.h"

namespace pelmar {
namespace {

constexpr Milliseconds kPreflightSpacing{500};
// Numbers of a descriptor above this are refused, so the 64-bit arithmetic in `accepts` cannot
// overflow.
constexpr std::int64_t kLargestNumber = std::numeric_limits<std::int32_t>::max();
constexpr const char* kPolicyRevision = "41e8cb8801f8e9d387e27a0d498dee193d17e9ec";
// What this host cannot measure or promise, so that no comparison is exact.
constexpr const char* kMissingMeasurements[] = {"noReorderingReadback", "realtimeReadback",
                                                "oneSecondRateLimit", "exactRestore",
                                                "receiverMeasurement"};

// A number that is absent, fractional, negative or too large becomes nullopt, which `accepts`
// treats as not stated.
std::optional<std::int64_t> small_number(const Json& descriptor, std::string_view key) {
  const auto found = descriptor.find(key);
  if (found == descriptor.end() || !found->is_number_integer()) return std::nullopt;
  // An unsigned number of 2^63 or more turns negative in this conversion, so the test for less
  // than zero refuses it.
  const auto value = found->get<std::int64_t>();
  if (value < 0 || value > kLargestNumber) return std::nullopt;
  return value;
}

// Strict on purpose of comparison: a signed or floating number does not match even if it is equal.
// The value is compared in 64 bits, so 4294967297 is not mistaken for 1.
bool unsigned_at(const Json& object, std::string_view key, std::uint32_t wanted) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned() &&
         found->get<std::uint64_t>() == wanted;
}

// The null that `safely` gives for a failed call matches no status, and neither does an answer
// without one.
bool status_is(const Json& answer, std::string_view status) {
  return answer.is_object() && json_string(answer, "status") == status;
}

}  // namespace

std::optional<ComparisonTargets> frame_rate_table(std::int64_t fps) {
  if (fps != 15 && fps != 30 && fps != 60 && fps != 90 && fps != 120) return std::nullopt;
  // At 60 fps this gives 15,000,000 bits per second, a key frame every 240 frames, which is four
  // seconds, and 1,875,000 bytes for one second. The largest rate, 120, gives 30,000,000, which
  // fits in 32 bits.
  const auto rate = static_cast<std::uint32_t>(fps);
  return ComparisonTargets{.fps = static_cast<int>(fps),
                           .averageBitrateBps = rate * 250'000,
                           .keyIntervalFrames = 4 * rate,
                           .oneSecondLimitBytes = rate * 250'000 / 8};
}

GopCapability GopCapability::of(const Json& descriptor) {
  GopCapability gop;
  if (!descriptor.is_object()) return gop;
  // Only a JSON true counts. An absent field, a 1 or the text "true" leaves the flag false.
  gop.supported = descriptor.value("supported", Json(nullptr)) == true;
  gop.modifiable = descriptor.value("modifiable", Json(nullptr)) == true;
  gop.current = small_number(descriptor, "current");
  gop.minimum = small_number(descriptor, "minimum");
  gop.maximum = small_number(descriptor, "maximum");
  gop.step = small_number(descriptor, "step");
  if (const auto values = descriptor.find("values");
      values != descriptor.end() && values->is_array()) {
    // An entry that is no usable number is skipped, and the others still count.
    for (const Json& value : *values) {
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
          value.get<std::int64_t>() <= kLargestNumber) {
        gop.values.push_back(value.get<std::int64_t>());
      }
    }
  }
  return gop;
}

bool GopCapability::accepts(std::uint32_t value) const {
  const auto wanted = static_cast<std::int64_t>(value);
  if (!supported || !current) return false;
  // The interval already in force needs no change, so it is accepted even when the encoder cannot
  // modify it.
  if (wanted == *current) return true;
  if (!modifiable) return false;
  // A complete range decides alone, and the list of values is not consulted. From 30 to 300 in
  // steps of 30, 240 is accepted because 210 divides evenly; in steps of 50 it is refused, with 10
  // left over.
  if (minimum && maximum && step && *step > 0) {
    return *minimum <= wanted && wanted <= *maximum && (wanted - *minimum) % *step == 0;
  }
  return std::ranges::find(values, wanted) != values.end();
}

std::optional<ComparisonPlan> comparison_plan(std::int64_t fps, const GopCapability& gop) {
  const std::optional<ComparisonTargets> targets = frame_rate_table(fps);
  if (!targets) return std::nullopt;
  // The list begins with one name and gets the five fixed ones below, so it is never empty. The
  // key interval joins them only if the encoder cannot take it.
  ComparisonPlan plan{*targets, {"bitrateReadback"}};
  if (!gop.accepts(targets->keyIntervalFrames)) plan.missing.emplace_back("keyInterval");
  for (const char* name : kMissingMeasurements) plan.missing.emplace_back(name);
  return plan;
}

// Turns an exception into null, which the checks on answers read as neither applied nor matching.
// Callers can so handle a failed call and a useless answer alike.
Json VideoComparison::safely(const std::function<Json()>& call) {
  try {
    return call();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Nullopt means that the request gets no answer at all. An old epoch is not refused here: the
// answer carries the request's epoch and the host's, and the callers report `stale` when the two
// differ.
std::optional<Json> VideoComparison::accept(const Json& message, bool run) {
  if (!terms_.streamVideo || terms_.sendPath == SendPath::realtime ||
      terms_.configurationVersion < 2 || !host_.announced() || !message.is_object()) {
    return std::nullopt;
  }
  const std::optional<std::string> session = json_uuid(message, "sessionID");
  const std::optional<std::string> epoch = json_uuid(message, "epoch");
  const std::optional<std::string> request = json_uuid(message, "requestID");
  if (!session || !epoch || !request || *session != terms_.sessionID) return std::nullopt;
  // Checked here so that `runVideoComparison` can take the run's ID without another test.
  if (run && !json_uuid(message, "runID")) return std::nullopt;
  return Json{{"version", 1},
              {"sessionID", terms_.sessionID},
              {"requestID", *request},
              {"requestEpoch", *epoch},
              {"epoch", host_.epoch()}};
}

void VideoComparison::queryVideoSettings(const Json& message) {
  std::optional<Json> accepted = accept(message, /*run=*/false);
  if (!accepted) return;
  Json& answer = *accepted;
  const auto send = [&] { host_.sendControl("windowsComparisonPreflightResult", answer); };
  if (answer["requestEpoch"] != answer["epoch"]) {
    answer["status"] = "stale";
    return send();
  }
  const ScreenFlags flags = host_.flags();
  PelmarStreamEncoder* encoder = stream_.encoder();
  if (!flags.screenEnabled || !flags.videoReady || !encoder || flags.paused || !host_.isLive()) {
    answer["status"] = "busy";
    return send();
  }
  const TimePoint now = host_.now();
  // A query refused here does not move the mark. After one at 0 ms, another at 300 ms is busy, and
  // one at 600 ms goes through.
  if (lastPreflightAt_ && now - *lastPreflightAt_ < kPreflightSpacing) {
    answer["status"] = "busy";
    return send();
  }
  // Set before the frame rate is checked, so an invalid query also counts towards the spacing.
  lastPreflightAt_ = now;
  std::int64_t fps = 0;
  // The bounds alone are not enough: 45 lies between 15 and 120 but is not in the table, so it is
  // invalid.
  if (!json_bounded_int(message, "fps", 15, 120, fps) || !frame_rate_table(fps)) {
    answer["status"] = "invalid";
    return send();
  }
  Json report;
  try {
    report = encoder->describeSettings();
  } catch (const std::exception&) {
    answer["status"] = "unavailable";
    answer["unavailable"] = Json::array({"encoderQuery"});
    return send();
  }
  // Stays empty when the report has no description of the key interval, which then reads as
  // unsupported.
  Json capability = Json::object();
  if (report.is_object() && report.contains("fields") && report["fields"].is_object() &&
      report["fields"].contains("gopFrames") && report["fields"]["gopFrames"].is_object()) {
    capability = report["fields"]["gopFrames"];
  }
  const GopCapability gop = GopCapability::of(capability);
  // Dereferenced without a test because the table has already accepted this frame rate above.
  const ComparisonPlan plan = *comparison_plan(fps, gop);
  const ComparisonTargets& targets = plan.targets;
  // The plan's list is never empty, so the status is `unavailable` here, while the state of the
  // key interval below can still be `matched` or `candidate`.
  answer["status"] = plan.missing.empty() ? "candidate" : "unavailable";
  answer["policyRevision"] = kPolicyRevision;
  answer["transport"] = "webrtcDataChannel";
  answer["targets"] = {{"fps", targets.fps},
                       {"averageBitrateBps", targets.averageBitrateBps},
                       {"keyIntervalFrames", targets.keyIntervalFrames},
                       {"oneSecondLimitBytes", targets.oneSecondLimitBytes},
                       {"realtime", true},
                       {"allowFrameReordering", false}};
  const bool matched = gop.current && *gop.current == targets.keyIntervalFrames;
  answer["gop"] = {{"state", matched                                  ? "matched"
                             : gop.accepts(targets.keyIntervalFrames) ? "candidate"
                                                                      : "unavailable"},
                   {"capability", capability},
                   {"targetFrames", targets.keyIntervalFrames}};
  answer["unavailable"] = plan.missing;
  send();
}

// The key interval takes part only if it could be read when the run began; otherwise the bitrate
// alone decides.
bool VideoComparison::readbackMatches(const Json& readback, std::uint32_t bitrate,
                                      std::uint32_t keyInterval) const {
  return unsigned_at(readback, "bitrate", bitrate) &&
         (!keyIntervalSaved_ || unsigned_at(readback, "keyInterval", keyInterval));
}

void VideoComparison::describeRun(Json& answer) {
  answer["targetBitrateBps"] = targetBitrate_;
  answer["differences"] = differences_;
  answer["keyIntervalApplied"] = keyIntervalApplied_;
}

// Knows only the last finished run, and only within the epoch in which it ended. While any run is
// active it returns false, and the caller answers `invalid`.
bool VideoComparison::answerFinished(Json& answer, const std::string& runID) {
  if (active_ || runID != lastRunID_ || lastEpoch_ != host_.epoch()) return false;
  answer["status"] = lastStatus_;
  if (lastStatus_ == "restored") answer["readbackBitrateBps"] = lastReadbackBitrate_;
  return true;
}

void VideoComparison::runVideoComparison(const Json& message) {
  if (!message.is_object()) return;
  const std::optional<std::string> action = json_string(message, "action");
  // A malformed request is dropped without an answer. The same goes for a `persistent` that is not
  // a boolean, whereas an absent one means false.
  if (!action || (*action != "begin" && *action != "status" && *action != "restore")) return;
  const auto persistentField = message.find("persistent");
  if (persistentField != message.end() && !persistentField->is_boolean()) return;
  const bool persistent = persistentField != message.end() && persistentField->get<bool>();
  std::optional<Json> accepted = accept(message, /*run=*/true);
  if (!accepted) return;
  Json& answer = *accepted;
  const std::string runID = *json_uuid(message, "runID");
  answer["runID"] = runID;
  answer["action"] = *action;
  const auto send = [&] { host_.sendControl("windowsComparisonResult", answer); };
  if (answer["requestEpoch"] != answer["epoch"]) {
    answer["status"] = "stale";
    return send();
  }
  // While another run is active, a request with a different ID is not ours: `status` and `restore`
  // then answer `invalid`, and `begin` answers `busy`.
  const bool ours = active_ && runID == runID_;

  if (*action == "status") {
    if (ours) {
      // Reads the encoder anew. Without an encoder, or when the call throws, the null matches
      // nothing and the status becomes `unknown`.
      const Json readback = stream_.encoder()
                                ? safely([&] { return stream_.encoder()->rateReadback(); })
                                : Json(nullptr);
      answer["status"] =
          readbackMatches(readback, targetBitrate_,
                          keyIntervalApplied_ ? targetKeyInterval_ : savedKeyInterval_)
              ? "applied"
              : "unknown";
      answer["persistent"] = persistent_;
      describeRun(answer);
      if (readback.is_object() && readback.contains("bitrate")) {
        answer["readbackBitrateBps"] = readback["bitrate"];
      }
    } else if (!answerFinished(answer, runID)) {
      answer["status"] = "invalid";
    }
    return send();
  }

  if (*action == "restore") {
    if (ours) {
      // Copied first, because `restoreVideoSettings` sets the member to zero.
      const std::uint32_t previous = previousBitrate_;
      const bool ok = restoreVideoSettings();
      endRun(runID, ok, previous);
      answer["status"] = lastStatus_;
      if (ok) answer["readbackBitrateBps"] = previous;
      send();
      // The claim on the queue has ended by now, so the sender is pumped once the answer is on its
      // way.
      if (ok) stream_.sender().pumpVideo();
      return;
    }
    if (!answerFinished(answer, runID)) answer["status"] = "invalid";
    return send();
  }

  if (ours) {
    // A repeated `begin` does not touch the encoder again. It gets the same answer if `persistent`
    // agrees, with the target as the bitrate instead of a fresh reading.
    if (persistent == persistent_) {
      answer["status"] = "applied";
      describeRun(answer);
      answer["readbackBitrateBps"] = targetBitrate_;
    } else {
      answer["status"] = "invalid";
    }
    return send();
  }
  // The ID of the last finished run cannot begin again in the same epoch.
  if (!active_ && runID == lastRunID_ && lastEpoch_ == host_.epoch()) {
    answer["status"] = "invalid";
    return send();
  }
  begin(answer, runID, persistent);
  send();
}

void VideoComparison::begin(Json& answer, const std::string& runID, bool persistent) {
  const ScreenFlags flags = host_.flags();
  PelmarStreamEncoder* encoder = stream_.encoder();
  if (active_ || !host_.controlAllowed() || host_.viewerInactive() || !flags.screenEnabled ||
      !flags.videoReady || flags.paused || !host_.isLive() || !is_expected_input_desktop() ||
      !encoder || configurator_.hasDeferredRequest()) {
    answer["status"] = "busy";
    return;
  }
  const std::optional<ComparisonTargets> targets = frame_rate_table(stream_.config().settings.fps);
  if (!targets) {
    answer["status"] = "unavailable";
    return;
  }
  VideoSendQueue& queue = stream_.sender().queue();
  // From here on, each path that does not end with the run applied has to end the claim, directly
  // or through `restoreVideoSettings`.
  if (!queue.tryClaim()) {
    answer["status"] = "busy";
    return;
  }
  active_ = true;
  // A call that throws leaves the bitrate's state unknown.
  Json first = nullptr;
  Json bitrate = nullptr;
  try {
    first = encoder->rateReadback();
    // The bitrate is changed only if the present one can be read; otherwise the run is refused
    // before anything is set.
    bitrate =
        first.is_object() && first.contains("bitrate") && first["bitrate"].is_number_unsigned()
            ? encoder->applyBitrate(targets->averageBitrateBps)
            : Json{{"status", "unavailable"}};
  } catch (const std::exception&) {
    bitrate = nullptr;
  }
  const bool applied = status_is(bitrate, "applied") && bitrate["previous"].is_number_unsigned() &&
                       unsigned_at(bitrate, "readback", targets->averageBitrateBps);
  if (!applied) {
    // Undone by hand, since the fields that `restoreVideoSettings` would put back are not filled
    // yet.
    queue.endClaim();
    active_ = false;
    stream_.sender().restartAutomaticRate();
    // An exception, a missing status or an `unknown` one means that the encoder's rate is not
    // known, which fails the screen. Any other status only makes the run unavailable.
    const bool unknown =
        !bitrate.is_object() || status_is(bitrate, "unknown") || !bitrate.contains("status");
    answer["status"] = unknown ? "restoreFailed" : "unavailable";
    if (unknown) host_.screenFailed("Video comparison bitrate state unknown");
    return;
  }
  runID_ = runID;
  startedAt_ = host_.now();
  persistent_ = persistent;
  // This is the rate that `restoreVideoSettings` will apply, as reported by the change itself.
  previousBitrate_ = bitrate["previous"].get<std::uint32_t>();
  targetBitrate_ = targets->averageBitrateBps;
  stream_.sender().setComparisonBitrate(static_cast<int>(targetBitrate_));
  targetKeyInterval_ = targets->keyIntervalFrames;
  keyIntervalSaved_ = first.is_object() && first.contains("keyInterval") &&
                      first["keyInterval"].is_number_unsigned();
  savedKeyInterval_ = keyIntervalSaved_ ? first["keyInterval"].get<std::uint32_t>() : 0;
  differences_ = {"oneSecondLimitUnverified", "encoderPlatformDifferent", "transportDifferent"};
  bool keyIntervalUnknown = false;
  keyIntervalApplied_ = false;
  // An interval that could not be read could not be put back either, so in that case it is left
  // alone and only listed as a difference.
  if (keyIntervalSaved_) {
    const Json key = safely([&] { return encoder->applyKeyInterval(targets->keyIntervalFrames); });
    // A refusal lets the run go on with the old interval. An unknown result does not, because
    // neither the old nor the new value can be relied on.
    keyIntervalUnknown = !key.is_object() || status_is(key, "unknown");
    keyIntervalApplied_ =
        status_is(key, "applied") && unsigned_at(key, "readback", targets->keyIntervalFrames);
  }
  if (!keyIntervalApplied_) differences_.push_back("keyIntervalUnverified");
  std::optional<std::uint32_t> bPictures;
  try {
    bPictures = encoder->bPictureCount();
  } catch (const std::exception&) {
  }
  // Empty both when the call throws and when the encoder gives no count. A count of zero adds no
  // difference.
  if (!bPictures) {
    differences_.push_back("frameReorderingUnverified");
  } else if (*bPictures != 0) {
    differences_.push_back("frameReorderingDifferent");
  }
  // Read once more after both changes, as the second could have disturbed the first. At 60 fps
  // this expects 15,000,000 and 240, or the saved interval if the new one was not applied.
  const Json check = safely([&] { return encoder->rateReadback(); });
  const bool verified = readbackMatches(
      check, targetBitrate_, keyIntervalApplied_ ? targetKeyInterval_ : savedKeyInterval_);
  if (keyIntervalUnknown || !verified) {
    const bool ok = restoreVideoSettings();
    // `endRun` is not called, so this ID is not recorded as finished and the viewer may try it
    // again.
    runID_.clear();
    answer["status"] = ok ? "unavailable" : "restoreFailed";
    return;
  }
  stream_.sender().requestKeyFrame("comparison");
  answer["status"] = "applied";
  describeRun(answer);
  answer["readbackBitrateBps"] = targetBitrate_;
}

bool VideoComparison::restoreVideoSettings() {
  // With no active run there is nothing to put back, which counts as success.
  if (!active_) return true;
  PelmarStreamEncoder* encoder = stream_.encoder();
  bool ok = false;
  if (encoder) {
    // An interval that was never saved was never changed either, so it counts as restored.
    bool keyRestored = !keyIntervalSaved_;
    if (keyIntervalSaved_) {
      const Json now = safely([&] { return encoder->rateReadback(); });
      // Looks before writing: if the old interval is in force already, the encoder is not asked to
      // change it.
      keyRestored = unsigned_at(now, "keyInterval", savedKeyInterval_);
      if (!keyRestored) {
        const Json key = safely([&] { return encoder->applyKeyInterval(savedKeyInterval_); });
        keyRestored = status_is(key, "applied") && unsigned_at(key, "readback", savedKeyInterval_);
      }
    }
    // Tried even if the interval could not be restored, so that one failure does not leave the
    // other value changed as well.
    const Json bitrate = safely([&] { return encoder->applyBitrate(previousBitrate_); });
    const Json last = safely([&] { return encoder->rateReadback(); });
    // Relies on `keyIntervalSaved_` through `readbackMatches`, so it has to come before the fields
    // are cleared below.
    ok = keyRestored && status_is(bitrate, "applied") &&
         unsigned_at(bitrate, "readback", previousBitrate_) &&
         readbackMatches(last, previousBitrate_, savedKeyInterval_);
  }
  // The cleanup from here on runs whether or not the encoder took the old values; otherwise the
  // queue would stay claimed after a failure.
  stream_.sender().queue().endClaim();
  active_ = false;
  startedAt_ = {};
  persistent_ = keyIntervalApplied_ = keyIntervalSaved_ = false;
  previousBitrate_ = targetBitrate_ = savedKeyInterval_ = targetKeyInterval_ = 0;
  // The fixed rate is lifted before the automatic one starts again.
  stream_.sender().setComparisonBitrate(std::nullopt);
  differences_ = Json::array();
  stream_.sender().restartAutomaticRate();
  if (ok) {
    stream_.sender().requestKeyFrame("restoreSettings");
  } else {
    host_.screenFailed("Video comparison restore failed");
  }
  return ok;
}

void VideoComparison::endRun(const std::string& runID, bool ok, std::uint32_t previous) {
  runID_.clear();
  lastRunID_ = runID;
  // Kept with the ID, so that the record no longer answers once the epoch has changed.
  lastEpoch_ = host_.epoch();
  lastStatus_ = ok ? "restored" : "restoreFailed";
  lastReadbackBitrate_ = previous;
}

void VideoComparison::finishComparisonRun(std::string_view reason) {
  if (!active_) return;
  // A copy is needed because `endRun` clears `runID_` before it stores its argument; given the
  // member itself, it would record an empty ID.
  const std::string runID = runID_;
  const std::uint32_t previous = previousBitrate_;
  const bool ok = restoreVideoSettings();
  endRun(runID, ok, previous);
  // No request is waiting for an answer here, so the message names the run and the reason itself.
  host_.sendControl("windowsComparisonInterrupted", {{"sessionID", terms_.sessionID},
                                                     {"epoch", host_.epoch()},
                                                     {"runID", runID},
                                                     {"reason", reason},
                                                     {"status", lastStatus_}});
}

}  // namespace pelmar
