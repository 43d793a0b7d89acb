/*
 * Turns a configuration request into a VideoRequest, or into nothing if any part of it is
 * unacceptable; no value is clamped or rounded to fit. parse_video_request reads the basic
 * settings and mode through parse_config, then the optional display and advanced setting. The
 * terms of the session decide which modes and bitrates are open. Nothing here depends on the
 * running stream beyond the settings passed in, so whether a display exists or an encoder agrees
 * is left to the caller.
 */
#include "video/screen/video_request.h"

#include <algorithm>
#include <limits>

namespace pelmar {
namespace {

constexpr int kLongEdgeSteps[] = {960, 1280, 1920, 2560, 3840};
constexpr int kBitrateSteps[] = {5'000'000,  10'000'000, 15'000'000, 20'000'000,
                                 30'000'000, 60'000'000, 100'000'000};
constexpr int kMaxReliableAutomaticBitrate = 30'000'000;
constexpr int kMinS2Bitrate = 3'000'000;
constexpr int kMaxS2Bitrate = 20'000'000;
constexpr std::size_t kMaxFieldLength = 32;

bool is_one_of(std::span<const int> steps, int value) {
  return std::ranges::count(steps, value) > 0;
}

// False only for a realtime stream that isn't adaptive. Such a stream can have neither the
// automatic nor the fixed mode.
bool is_adjustable(const ScreenTerms& terms) {
  return terms.sendPath != SendPath::realtime || terms.adaptive;
}

// A missing flag means false, not the value in use: a request that leaves out "automatic" asks for
// the automatic mode to end.
std::optional<bool> optional_flag(const Json& request, std::string_view key) {
  return request.contains(key) ? json_bool(request, key) : false;
}

std::optional<std::uint32_t> json_uint32(const Json& object, std::string_view key) {
  const auto value = json_int64(object, key);
  // Refused rather than wrapped: -1 and 4294967296 both give an empty result.
  if (!value || !std::in_range<std::uint32_t>(*value)) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<VideoConfig> parse_config(const Json& request, const VideoSettings& current,
                                        const ScreenTerms& terms) {
  const auto settings = parse_video_settings(request, current, kMaxVideoBitrate);
  const auto automatic = optional_flag(request, "automatic");
  const auto fixed = optional_flag(request, "fixedVideo");
  if (!settings || !automatic || !fixed) return {};
  // Fixed settings and the automatic mode exclude each other.
  if (*fixed && (*automatic || terms.configurationVersion < 2 || !is_adjustable(terms))) return {};
  // Applies in every mode on this path. 25'000'000 is refused here, although other paths may take
  // it.
  if (terms.sendPath == SendPath::s2 &&
      (settings->bitrate < kMinS2Bitrate || settings->bitrate > kMaxS2Bitrate)) {
    return {};
  }
  if (!*automatic) {
    // A limit without the automatic mode is a contradiction, so it is refused instead of ignored.
    if (request.contains("automaticMaxLongEdge")) return {};
    return VideoConfig{.settings = *settings, .settingsFixed = *fixed};
  }
  const auto maxLongEdge = automatic_long_edge(request, *settings, terms);
  if (!maxLongEdge) return {};
  return VideoConfig{*settings, *maxLongEdge, /*automaticRate=*/true};
}

std::optional<VideoRequest::AdvancedSetting> parse_advanced(const Json& setting,
                                                            const ScreenTerms& terms) {
  const auto field = json_string(setting, "field");
  const auto value = json_uint32(setting, "value");
  // The size check demands "field" and "value" and nothing else, so a misspelt or extra key fails
  // the whole request.
  if (terms.sendPath != SendPath::reliable || terms.configurationVersion < 2 || !field || !value ||
      setting.size() != 2 || field->size() > kMaxFieldLength) {
    return {};
  }
  return VideoRequest::AdvancedSetting{*field, *value};
}

}  // namespace

std::optional<int> automatic_long_edge(const Json& request, const VideoSettings& settings,
                                       const ScreenTerms& terms) {
  if (!terms.longEdgeChoice || !terms.streamVideo || !is_adjustable(terms)) return {};
  const auto maximum = request.contains("automaticMaxLongEdge")
                           ? json_int(request, "automaticMaxLongEdge")
                           : kDefaultAutomaticMaxLongEdge;
  // The limit and the starting long edge must both be steps, with the start no higher than the
  // limit: 1920 under a limit of 1280 is refused.
  if (!maximum || !is_one_of(kLongEdgeSteps, *maximum) ||
      !is_one_of(kLongEdgeSteps, settings.longEdge) || settings.longEdge > *maximum) {
    return {};
  }
  // The S2 minimum lies below the lowest common step, so 3'000'000 counts as a step on that path
  // alone.
  const bool isStep = is_one_of(kBitrateSteps, settings.bitrate) ||
                      (terms.sendPath == SendPath::s2 && settings.bitrate == kMinS2Bitrate);
  // Without adaptive terms, 60'000'000 is a valid step but lies above the cap of 30'000'000, so
  // the result is empty.
  const int cap = terms.adaptive ? kMaxVideoBitrate : kMaxReliableAutomaticBitrate;
  return isStep && settings.bitrate <= cap ? maximum : std::nullopt;
}

std::optional<VideoRequest> parse_video_request(const Json& request, const VideoSettings& current,
                                                const ScreenTerms& terms) {
  const auto config = parse_config(request, current, terms);
  if (!config) return {};
  VideoRequest parsed{*config, json_uint32(request, "displayID")};
  // Tells a display id that can't be read from one that isn't there. Without this, a malformed id
  // would pass as a wish to keep the display.
  if (request.contains("displayID") && !parsed.displayID) return {};
  if (const Json* advanced = json_member(request, "advancedVideo")) {
    parsed.advanced = parse_advanced(*advanced, terms);
    if (!parsed.advanced) return {};
  }
  return parsed;
}

}  // namespace pelmar
