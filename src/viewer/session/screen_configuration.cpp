/*
 * Checks what a host says about its screen and video stream, and keeps the accepted pair together
 * with the viewer's requests to change them. The free functions validate JSON and throw at the
 * first bad field; the record calls them before it stores anything, so a refused message leaves it
 * as it was. A request is pending until it is answered or its time is up, and then counts as late
 * but can still be answered. A new geometry epoch or stream id drops the requests, because their
 * replies would refer to a screen that is gone.
 */
#include "viewer/session/screen_configuration.h"

#include <set>

#include "base/error.h"
#include "base/session_id.h"
#include "base/text.h"
#include "protocol/display_fit_request.h"
#include "protocol/video_settings.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxDescriptionBytes = 32'768;
constexpr std::size_t kMaxTrackIdBytes = 100;
constexpr std::size_t kMaxDisplays = 32;
constexpr std::size_t kMaxDisplayNameBytes = 512;
// One day in either direction, so a host whose clock or time zone is set wrong by some hours still
// passes.
constexpr std::int64_t kMaxClockDifferenceMs = 86'400'000;
constexpr int kMaxCoordinate = 100'000;
constexpr int kMaxPixelEdge = 8192;
// Equal to 8192 x 4096.
constexpr std::int64_t kMaxPixels = 33'554'432;
constexpr std::size_t kMaxLateRequests = 8;
constexpr Seconds kReplyWait{10};

// One message serves all the checks built on this, so it does not tell which field was bad.
void require_screen_condition(bool condition) {
  require(condition, "Invalid viewer screen configuration");
}

// Both bounds are inclusive. A NaN would fail the comparisons and be refused as well.
double screen_number(const Json& value, double low, double high) {
  require_screen_condition(value.is_number());
  const double number = value;
  require_screen_condition(number >= low && number <= high);
  return number;
}

// Refuses floats even when they are whole, such as 60.0. The range is checked before the value is
// used as an integer, so a number too wide for its field is refused and not cut down.
std::int64_t screen_integer(const Json& value, double low, double high) {
  require_screen_condition(value.is_number_integer());
  return static_cast<std::int64_t>(screen_number(value, low, high));
}

// An absent key reads as version 0. A key that is present with null is refused, as null is not an
// integer.
std::int64_t optional_version(const Json& description, const char* key, int highest) {
  return description.contains(key) ? screen_integer(description.at(key), 0, highest) : 0;
}

void check_track_id(const std::string& id) {
  require_screen_condition(!id.empty() && id.size() <= kMaxTrackIdBytes);
}

bool is_one_of(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::ranges::count(words, word) != 0;
}

bool is_fit_result(const std::string& result) {
  return is_one_of(result, {"matched", "restored", "unavailable", "mirrored", "failed"});
}

void check_geometry(const Json& geometry) {
  // Called only for its check: it throws when the epoch is missing, is not a string or is not a
  // valid id.
  normalized_id(geometry, "epoch");
  screen_integer(geometry.at("displayID"), 0, UINT32_MAX);
  for (const char* key : {"originX", "originY"}) {
    screen_number(geometry.at(key), -kMaxCoordinate, kMaxCoordinate);
  }
  for (const char* key : {"logicalWidth", "logicalHeight"}) {
    screen_number(geometry.at(key), 1, kMaxCoordinate);
  }
  // Each edge is at most 8192, so the 64-bit product cannot overflow. 8192 x 4096 just passes,
  // while 8192 x 8192 = 67,108,864 is refused although both edges are in range.
  require_screen_condition(screen_integer(geometry.at("pixelWidth"), 2, kMaxPixelEdge) *
                               screen_integer(geometry.at("pixelHeight"), 2, kMaxPixelEdge) <=
                           kMaxPixels);
}

void check_displays(const Json& displays) {
  require_screen_condition(displays.is_array() && displays.size() <= kMaxDisplays);
  std::set<std::int64_t> ids;
  for (const Json& display : displays) {
    // insert() reports false for an id already seen, so duplicate displays are refused. An empty
    // list passes.
    require_screen_condition(ids.insert(screen_integer(display.at("id"), 0, UINT32_MAX)).second &&
                             display.at("name").get<std::string>().size() <= kMaxDisplayNameBytes);
    for (const char* key : {"width", "height"}) screen_integer(display.at(key), 1, kMaxCoordinate);
  }
}

void check_features(const Json& description) {
  // These flags may be absent, null or boolean; a number such as 1 is refused.
  for (const char* key : {"screenLocked", "supportsMiddleMouse", "supportsInputSourceToggle",
                          "supportsDisplayFit", "supportsDesktopScale"}) {
    const Json* flag = json_member(description, key);
    require_screen_condition(!flag || flag->is_boolean() || flag->is_null());
  }
  optional_version(description, "windowsDisplayFitVersion", 1);
  optional_version(description, "windowsConfigurationVersion", 2);
  // Only version 2 makes the two limits mandatory. The edge must then be exactly 3840 and the
  // bitrate one of two values. isValidVideoRequest relies on this when it reads the bitrate.
  if (optional_version(description, "windowsAutomaticVideoSettingsVersion", 2) == 2) {
    screen_integer(description.at("windowsAutomaticVideoMaxLongEdge"), 3840, 3840);
    const std::int64_t bitrate =
        screen_integer(description.at("windowsAutomaticVideoMaxBitrate"), 0, kMaxVideoBitrate);
    require_screen_condition(bitrate == 30'000'000 || bitrate == kMaxVideoBitrate);
  }
  const Json* input = json_member(description, "desktopInputVersion");
  // Unlike the versions above, this one may also be null.
  if (input && !input->is_null()) screen_integer(*input, 0, 1);
}

}  // namespace

// get_ref throws for a value that is not a string, and at() for a missing key, so callers need no
// checks of their own. Ids should be compared in this form, as two spellings of one id may differ.
std::string normalized_id(const Json& object, const char* key) {
  return normalize_session_id(object.at(key).get_ref<const std::string&>());
}

// Throws on the first failure and changes nothing. `nowUnixMs` is the viewer's clock, against
// which the host's timestamp is held.
void validate_screen_configuration(const Json& description, std::int64_t nowUnixMs) {
  require_screen_condition(description.is_object() &&
                           dump_json(description).size() <= kMaxDescriptionBytes);
  check_track_id(description.at("videoTrackID"));
  screen_number(description.at("hostTimestampMS"),
                static_cast<double>(nowUnixMs - kMaxClockDifferenceMs),
                static_cast<double>(nowUnixMs + kMaxClockDifferenceMs));
  check_geometry(description.at("geometry"));
  check_displays(description.at("displays"));
  const Json& capabilities = description.at("capabilities");
  for (const char* name : kCapabilityNames) {
    require_screen_condition(capabilities.at(name).is_boolean());
  }
  // The other capabilities may be false, but without "view" there is no screen to show.
  require_screen_condition(capabilities.at("view"));
  check_features(description);
}

// "presentation" may be left out, but if present it must be "pacedBacklog". The frame rate may be
// any integer from 15 to 120, not just the usual ones.
void validate_video_stream(const Json& offer) {
  require_screen_condition(
      json_equals_one(offer, "version") &&
      is_one_of(json_string(offer, "codec").value_or(""), {"hevc", "h264"}) &&
      json_string_equals(offer, "transport", "webRTC") &&
      (!offer.contains("presentation") || offer.at("presentation") == "pacedBacklog"));
  normalized_id(offer, "id");
  check_track_id(offer.at("trackID"));
  screen_integer(offer.at("fps"), 15, 120);
}

// True when the identity changed. The comparison is in lower case, so the same UUID in capitals
// returns false. An invalid candidate throws before `current` is touched.
bool adopt_stream_identity(std::string& current, std::string_view candidate) {
  require(is_uuid(candidate), "Invalid video stream identity");
  const std::string identity = ascii_lower(candidate);
  return std::exchange(current, identity) != identity;
}

namespace {

// For a Mac the pixel size is left out, so it may change within an epoch; the rest of the geometry
// must stay equal.
Json comparable_geometry(const Json& description, bool mac) {
  Json geometry = description.at("geometry");
  if (mac) {
    geometry.erase("pixelWidth");
    geometry.erase("pixelHeight");
  }
  return geometry;
}

}  // namespace

// Sorts a ready message into a code: 2 when the geometry differs within the same epoch, 3 when
// only the track differs, and 1 for the rest. That includes an invalid message, no stored
// description, another epoch, and no difference at all. It never throws for a bad message and does
// not change the record.
int ScreenConfigurationRecord::macReadyRefusal(const Json& description,
                                               std::int64_t nowUnixMs) const {
  bool valid = true;
  try {
    validate_screen_configuration(description, nowUnixMs);
  } catch (const std::exception&) {
    valid = false;
  }
  // `valid` comes first, so the lookups that follow run only on a message that has these fields.
  if (!valid || description_.is_null() || !description.is_object() ||
      description_.at("geometry").at("epoch") != description.at("geometry").at("epoch")) {
    return 1;
  }
  if (description_.at("geometry") != description.at("geometry")) return 2;
  return description_.at("videoTrackID") != description.at("videoTrackID") ? 3 : 1;
}

void ScreenConfigurationRecord::acceptReady(const Json& description, std::int64_t nowUnixMs,
                                            bool mac) {
  validate_screen_configuration(description, nowUnixMs);
  const Json& geometry = description.at("geometry");
  // Within an epoch the geometry and track are fixed, and open requests live on. A first
  // description or a new epoch drops them. Either way the new description is stored, as displays
  // and capabilities may change at any time.
  if (!description_.is_null() && description_.at("geometry").at("epoch") == geometry.at("epoch")) {
    require_screen_condition(comparable_geometry(description_, mac) ==
                                 comparable_geometry(description, mac) &&
                             description_.at("videoTrackID") == description.at("videoTrackID"));
  } else {
    clearRequests();
  }
  description_ = description;
}

void ScreenConfigurationRecord::acceptStream(const Json& offer) {
  validate_video_stream(offer);
  // The same id may come again only with an identical offer, and then nothing changes, so pending
  // requests survive a repeat.
  if (!stream_.is_null() && normalized_id(stream_, "id") == normalized_id(offer, "id")) {
    return require_screen_condition(stream_ == offer);
  }
  stream_ = offer;
  // The description belonged to another track and no longer fits the stream. Until a new one is
  // accepted, beginRequest refuses all requests.
  if (!description_.is_null() && description_.at("videoTrackID") != offer.at("trackID")) {
    description_ = nullptr;
  }
  clearRequests();
}

void ScreenConfigurationRecord::forgetScreen() {
  description_ = stream_ = nullptr;
  clearRequests();
}

bool ScreenConfigurationRecord::isValidVideoRequest(const Json& request) const {
  // A host at version 2 states its own ceiling, for example 30,000,000; for other hosts the
  // general maximum applies. Needs a stored description, which beginRequest has checked.
  const int maxBitrate = json_int(description_, "windowsAutomaticVideoSettingsVersion") == 2
                             ? description_.at("windowsAutomaticVideoMaxBitrate").get<int>()
                             : kMaxVideoBitrate;
  if (!parse_video_settings(request, {}, maxBitrate)) return false;
  // An out-of-range display throws here, while bad settings above return false.
  if (request.contains("displayID")) screen_integer(request.at("displayID"), 0, UINT32_MAX);
  return true;
}

bool ScreenConfigurationRecord::beginRequest(const std::string& kind, const Json& request,
                                             TimePoint now) {
  // One request may be pending at a time, and eight late ones block new requests until one is
  // answered or all are dropped. The null checks must stay ahead of the lookups behind them.
  // Malformed ids throw instead of returning false.
  if (pending_ || late_.size() >= kMaxLateRequests || stream_.is_null() || description_.is_null() ||
      stream_.at("trackID") != description_.at("videoTrackID") ||
      json_int(description_, "windowsConfigurationVersion") != 2 ||
      normalized_id(request, "sessionID") != sessionId_ ||
      normalized_id(request, "epoch") != epoch()) {
    return false;
  }
  const bool valid = kind == "video" ? isValidVideoRequest(request)
                                     : kind == "displayFit" && parse_display_fit_request(request);
  // The epoch is stored with the request, so that a reply can later be checked against the one it
  // was made in.
  if (valid) pending_ = {normalized_id(request, "requestID"), epoch(), kind, now + kReplyWait};
  return valid;
}

// Returns a copy, so callers can clear `pending_` and `late_` and still use the result. A reply
// without both request fields, or from another epoch, matches nothing.
std::optional<PendingScreenRequest> ScreenConfigurationRecord::matchRequest(
    const Json& reply) const {
  if (!reply.contains("requestID") || !reply.contains("requestEpoch") || description_.is_null() ||
      normalized_id(reply, "requestEpoch") != epoch()) {
    return std::nullopt;
  }
  // A new epoch drops all requests, so those that are left are of this one.
  const std::string id = normalized_id(reply, "requestID");
  if (pending_ && pending_->requestID == id) return pending_;
  const auto late = std::ranges::find(late_, id, &PendingScreenRequest::requestID);
  return late == late_.end() ? std::nullopt : std::optional(*late);
}

bool ScreenConfigurationRecord::acceptDisplayConfiguration(const Json& reply,
                                                           std::int64_t nowUnixMs) {
  const std::optional<PendingScreenRequest> request = matchRequest(reply);
  if (!request) return false;
  const Json& ready = reply.at("ready");
  const Json& offer = reply.at("offer");
  validate_screen_configuration(ready, nowUnixMs);
  validate_video_stream(offer);
  // The change must be real: the new epoch differs from the request's and the stream id from the
  // current one. `stream_` is not null here, since a request can only start with a stream and
  // whatever drops the stream also clears the requests.
  require_screen_condition(
      ready.at("videoTrackID") == offer.at("trackID") &&
      normalized_id(ready.at("geometry"), "epoch") != request->epoch &&
      normalized_id(offer, "id") != normalized_id(stream_, "id") &&
      // A host that cannot fit its display still changes its quality.
      (request->kind != "displayFit" || json_equals_one(ready, "windowsDisplayFitVersion")) &&
      json_bool(ready, "screenLocked") == false && is_fit_result(reply.at("result")));
  // Both halves are replaced together after all checks, so the record never holds a new screen
  // with an old stream.
  description_ = ready;
  stream_ = offer;
  clearRequests();
  return true;
}

bool ScreenConfigurationRecord::acceptConfigurationResult(const Json& reply) {
  const std::optional<PendingScreenRequest> request = matchRequest(reply);
  if (!request) return false;
  require_screen_condition(normalized_id(reply, "sessionID") == sessionId_ &&
                           reply.at("kind") == request->kind);
  const std::string status = reply.at("status");
  const std::string result = reply.at("result");
  // Each status has its own set of results, so "rejected" with "matched" is refused. "unchanged"
  // must also name the epoch the request was made in. A refusal throws and leaves the request
  // open.
  require_screen_condition(
      (status == "unchanged" && normalized_id(reply, "epoch") == request->epoch &&
       is_fit_result(result)) ||
      (status == "rejected" &&
       is_one_of(result, {"stale", "invalid", "busy", "unavailable", "screenDisabled"})) ||
      (status == "cancelled" && is_one_of(result, {"superseded", "cancelled"})));
  const auto isAnswered = [&](const auto& other) { return other.requestID == request->requestID; };
  // The answer may be for a late request while a newer one is pending, so only the one with this
  // id is removed.
  if (pending_ && isAnswered(*pending_)) pending_.reset();
  std::erase_if(late_, isAnswered);
  return true;
}

// A reply that comes after this finds no match, and the accept methods return false for it.
void ScreenConfigurationRecord::clearRequests() {
  pending_.reset();
  late_.clear();
}

// A deadline reached exactly counts as passed: a request begun at 100 s is late from 110 s. Moving
// it to `late_` frees the slot for a new request, and matchRequest still finds it there. The list
// stays within eight, because beginRequest stops at that number.
std::optional<std::string> ScreenConfigurationRecord::takeLateRequest(TimePoint now) {
  if (!pending_ || now < pending_->deadline) return std::nullopt;
  return late_.emplace_back(*std::exchange(pending_, std::nullopt)).requestID;
}

}  // namespace pelmar
