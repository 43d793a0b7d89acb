/*
 * Builds the viewer's mouse, scroll, key and text messages for the host and tracks what is held
 * there. updateHost sets the stream's epoch and abilities and setViewport supplies the mapping;
 * user input needs both, as captureAllowed checks. The send methods validate their arguments, then
 * go through sendInput, which stamps and numbers the message, and they record a key or button as
 * held once that succeeds. A failed reliable send sets releasePending_, which blocks user input
 * until a releaseAll gets through, usually from the next sendHeartbeat or setViewport.
 */
#include "viewer/input/viewer_input.h"

#include <cmath>

#include "base/clock.h"
#include "base/error.h"
#include "base/session_id.h"
#include "base/unicode.h"
#include "protocol/channel_message.h"
#include "viewer/input/key_mapping.h"
#include "viewer/session/screen_configuration.h"

namespace pelmar {
namespace {

constexpr std::uint32_t kRightButtonBit = 1u << 1;

bool ends_with_up(std::string_view kind) { return kind.ends_with("Up"); }

// These kinds need extendedInput_, and their held state lives in extraButtons_ rather than in a
// flag of their own.
bool is_extended_kind(std::string_view kind) {
  return kind == "rightMouseDown" || kind == "rightMouseUp" || kind == "auxiliaryMouseDown" ||
         kind == "auxiliaryMouseUp";
}

bool is_basic_kind(std::string_view kind) {
  return kind == "mouseMove" || kind == "mouseDown" || kind == "mouseUp" ||
         kind == "middleMouseDown" || kind == "middleMouseUp" || kind == "leftClick" ||
         kind == "rightClick";
}

// Right is bit 1 whatever button says; the auxiliary buttons 3 and 4 give 8 and 16. With right and
// button 3 both down, extraButtons_ is 2 + 8 = 10.
std::uint32_t button_bit(std::string_view kind, unsigned button) {
  return kind.starts_with("right") ? kRightButtonBit : 1u << button;
}

// A member that must be an integer when it is there.
std::optional<std::int64_t> optional_integer(const Json& object, const char* key, bool& valid) {
  // A missing member is fine and leaves valid as it was. Just a present one of the wrong type or
  // size clears it.
  const Json* value = json_member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number_integer()) {
    valid = false;
    return std::nullopt;
  }
  // An unsigned value above INT64_MAX would not survive the conversion to a signed integer.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) {
    valid = false;
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

// An unknown version becomes 0, with which sendKey refuses keys on Windows.
int normalized_keyboard_version(std::int64_t version) {
  return version == 1 || version == 2 ? static_cast<int>(version) : 0;
}

}  // namespace

std::optional<std::pair<double, double>> map_placement(const ViewerPlacement& placement, double x,
                                                       double y, std::uint64_t generation) {
  // Generation 0 stands for no mapping, so it never matches, not even an empty placement.
  if (generation == 0 || generation != placement.generation || !std::isfinite(x) ||
      !std::isfinite(y)) {
    return std::nullopt;
  }
  if (x < 0 || y < 0 || x >= placement.target.width || y >= placement.target.height) return {};
  // The left and top edges belong to the picture, the right and bottom ones do not, so both
  // fractions stay below 1. With x 0, y 75, width 800 and height 450, the point (200, 300) gives
  // (0.25, 0.5), and y = 525 is already outside.
  if (x < placement.x || x >= placement.x + placement.width || y < placement.y ||
      y >= placement.y + placement.height) {
    return std::nullopt;
  }
  return std::pair{(x - placement.x) / placement.width, (y - placement.y) / placement.height};
}

// The session id is stored in normalized form, since it goes into the messages as it is. Without a
// clock argument the system's Unix time is used.
ViewerInput::ViewerInput(Platform platform, std::uint64_t ownerTag, std::string_view sessionId,
                         Sender send, Clock unixMilliseconds)
    : platform_(platform),
      ownerTag_(ownerTag),
      sessionId_(normalize_session_id(sessionId)),
      send_(std::move(send)),
      clock_(unixMilliseconds ? std::move(unixMilliseconds) : Clock(unix_milliseconds)) {
  require(ownerTag_ != 0 && send_, "Missing viewer input owner");
}

bool ViewerInput::sendInput(std::string_view kind, Json payload, bool fast) {
  // These refusals use no sequence number and leave releasePending_ alone, because nothing was
  // tried. kLastSequence is 2^53 - 1, the largest integer up to which a JSON number held as a
  // double stays exact.
  if (!active_ || epoch_.empty() || sequence_ >= kLastSequence) return false;
  try {
    if (payload.is_null()) payload = Json::object();
    payload["sessionID"] = sessionId_;
    payload["epoch"] = epoch_;
    // The number is taken before the send and never given back, so a failed message leaves a gap
    // but no number is used twice.
    payload["sequence"] = ++sequence_;
    // Local time is moved onto the host's clock with the offset that updateHost measured.
    payload["createdAtMS"] = clock_() + clockOffsetMs_;
    payload["kind"] = kind;
    if (platform_ == Platform::mac) {
      if (!payload.contains("deltaX")) payload["deltaX"] = 0;
      if (!payload.contains("deltaY")) payload["deltaY"] = 0;
      if (!payload.contains("modifiers")) {
        // modifiers_ is cleared after a release has gone out, so releaseAll has to state 0 itself
        // here.
        payload["modifiers"] = kind == "releaseAll" ? 0u : modifiers_;
      }
    }
    // Fast messages may be lost without harm to the held state; the rest take the control channel.
    if (send_(fast ? kPointerLabel : kControlLabel, channel_message("input", std::move(payload)))) {
      return true;
    }
  } catch (const std::exception&) {
    // Treated as a message that did not go out.
  }
  if (!fast) {
    // The host may now hold something that this side no longer knows about.
    releasePending_ = true;
    // Without a mapping captureAllowed stays false, so even after the release a new setViewport is
    // needed before input goes on.
    mapping_ = {};
  }
  return false;
}

void ViewerInput::resetScrollRemainders() {
  scrollRemainderX_ = 0;
  scrollRemainderY_ = 0;
  scrollModifiers_ = modifiers_;
}

void ViewerInput::forgetHeld() {
  heldKeys_.clear();
  leftHeld_ = false;
  middleHeld_ = false;
  extraButtons_ = 0;
  modifiers_ = 0;
}

// Lets go of everything on the host. The held state is forgotten only after the message has gone
// out; until then it shows that a release is still owed. The generation goes up in either case.
bool ViewerInput::releaseAll() {
  resetScrollRemainders();
  ++releaseGeneration_;
  if (sendInput("releaseAll", Json::object(), false)) {
    releasePending_ = false;
    forgetHeld();
    return true;
  }
  // sendInput marks a failed send itself. This covers its early refusals, for example without an
  // epoch, when something is still held.
  if (anythingHeld()) releasePending_ = true;
  return false;
}

bool ViewerInput::sendHeartbeat(bool requested, bool ready) {
  // A pending release takes the heartbeat's place, so the regular heartbeat also serves as the
  // retry. The heartbeat itself goes out on a later call.
  if (releasePending_) return releaseAll();
  return sendInput("heartbeat",
                   {{"remoteAudioPlaybackRequested", requested},
                    {"remoteAudioPlaybackReady", requested && ready},
                    {"acceptsHostPointer", true},
                    {"acceptsHostCursor", true}},
                   false);
}

// Sends a heartbeat for an epoch that the caller knows before updateHost has set epoch_. It builds
// the whole message itself, since sendInput would refuse without epoch_, but draws from the same
// sequence_. A failure does not mark a release as pending.
bool ViewerInput::sendEarlyHeartbeat(const std::string& epoch) {
  if (platform_ != Platform::mac || !active_ || epoch.empty() || sequence_ >= kLastSequence) {
    return false;
  }
  try {
    const Json payload = {{"sessionID", sessionId_},
                          {"epoch", epoch},
                          {"sequence", ++sequence_},
                          {"kind", "heartbeat"},
                          {"createdAtMS", clock_() + clockOffsetMs_},
                          {"modifiers", 0},
                          {"deltaX", 0},
                          {"deltaY", 0}};
    return send_(kControlLabel, channel_message("input", payload));
  } catch (const std::exception&) {
    return false;
  }
}

bool ViewerInput::queryInputSource() {
  if (platform_ != Platform::mac || !extendedInput_ || !captureAllowed()) return false;
  // The explicit 0 keeps sendInput from filling in modifiers_.
  return sendInput("inputSourceQuery", {{"modifiers", 0}}, false);
}

bool ViewerInput::sendText(std::string_view text) {
  // The limit counts UTF-8 bytes, not characters. An empty result of the conversion marks text
  // that is not valid UTF-8.
  if (!captureAllowed() || text.empty() || text.size() > kMaxTextBytes ||
      text.find('\0') != std::string_view::npos || utf8_to_wide_or_empty(text).empty()) {
    return false;
  }
  // Keys and buttons are let go first, so that the text does not arrive while they are down. If
  // that fails, the text is not sent.
  if (anythingHeld() && !releaseAll()) return false;
  return sendInput("textInput", {{"text", text}}, false);
}

void ViewerInput::reset() {
  // This has to come before epoch_ is cleared, because sendInput refuses without an epoch.
  // sequence_ is kept and goes on counting.
  releaseAll();
  epoch_.clear();
  restart_ = 0;
  mapping_ = {};
  controlAllowed_ = false;
  middleSupported_ = false;
  toggleSupported_ = false;
}

// The gate for user input. Releases and heartbeats call sendInput without it, so they still work
// when control is off, focus is gone or a release is pending.
bool ViewerInput::captureAllowed() const {
  return active_ && engaged_ && controlAllowed_ && !releasePending_ && !epoch_.empty() &&
         hasMapping();
}

void ViewerInput::setActive(bool active) {
  if (active == active_) return;
  // The release has to go out while active_ is still true, since sendInput refuses afterwards.
  if (!active) releaseAll();
  active_ = active;
  mapping_ = {};
  // The held state is dropped even if the release failed; releasePending_ then still keeps input
  // shut.
  forgetHeld();
  ++releaseGeneration_;
}

void ViewerInput::setEngaged(bool engaged) {
  if (engaged_ && !engaged) releaseAll();
  engaged_ = engaged;
}

// Takes over a host description. A new epoch or restart begins a new stream and replaces
// everything; within the same stream just some changes are allowed, and whatever takes away an
// ability lets go of what is held first.
void ViewerInput::updateHost(const Json& description, std::uint64_t restart,
                             std::int64_t nowUnixMs) {
  // The host's clock is judged once, when the description arrives; a stored one only grows older.
  const auto hostTime = json_number(description, "hostTimestampMS");
  // The description is checked against its own timestamp, or 0 if that is missing or not finite,
  // so a stored one does not fail for its age.
  validate_screen_configuration(
      description, hostTime && std::isfinite(*hostTime) ? static_cast<std::int64_t>(*hostTime) : 0);
  require(restart != 0, "Missing input video stream");
  const Json& geometry = description.at("geometry");
  const std::string epoch = normalize_session_id(geometry.at("epoch").get<std::string>());
  const auto width = geometry.at("pixelWidth").get<std::int32_t>();
  const auto height = geometry.at("pixelHeight").get<std::int32_t>();
  bool wellFormed = true;
  const std::int64_t version =
      optional_integer(description, "windowsKeyboardVersion", wellFormed).value_or(0);
  const auto extensionMember =
      optional_integer(description, "windowsKeyboardExtensionVersion", wellFormed);
  const std::int64_t extension = extensionMember.value_or(0);
  const bool isMac = platform_ == Platform::mac;
  if (!isMac) {
    // Extension 1 builds on keyboard version 2: version 2 with 0 or 1 passes, version 1 only with
    // 0. A member that is not an integer fails as well.
    require(wellFormed && extension >= 0 && extension <= 1 && (extension == 0 || version == 2),
            "Unsupported Windows keyboard extension");
  }

  const bool locked = json_bool(description, "screenLocked") == true;
  const bool controlAllowed =
      json_bool(description.at("capabilities"), "control") == true && !locked;
  // Only exactly version 1 turns on extended input, which brings the middle button with it and, on
  // Windows, the input source toggle.
  const bool extended = json_number(description, "desktopInputVersion") == 1.0;
  const bool middle = extended || (isMac && json_bool(description, "supportsMiddleMouse") == true);
  const bool toggle =
      isMac ? json_bool(description, "supportsInputSourceToggle") == true : extended;
  const int keyboardVersion = isMac ? 0 : normalized_keyboard_version(version);
  const int keyboardExtension = isMac ? 0 : static_cast<int>(extension);

  if (extended != extendedInput_) {
    // What is held was pressed under the old rules. Without extended input the up of a right or
    // auxiliary button would be refused, so it must be let go now.
    releaseAll();
    extendedInput_ = extended;
  }
  // The host's clock is read from a description when it is new. A stream that restarts later
  // keeps the offset: the stored description's time has grown old by then.
  if (hostTime && *hostTime != hostTimeMs_) {
    hostTimeMs_ = *hostTime;
    // A host time of 1,800,000,005,000 received at local time 1,800,000,000,000 gives 5000, which
    // sendInput adds to each createdAtMS.
    clockOffsetMs_ = static_cast<std::int64_t>(std::trunc(*hostTime)) - nowUnixMs;
  }
  if (epoch != epoch_ || restart != restart_) {
    // The release still carries the old epoch, so it has to go out before epoch_ is replaced.
    releaseAll();
    epoch_ = epoch;
    restart_ = restart;
    hostWidth_ = width;
    hostHeight_ = height;
    // The old mapping belongs to the old picture. Input waits for a setViewport with the new
    // restart.
    mapping_ = {};
    controlAllowed_ = controlAllowed;
    middleSupported_ = middle;
    toggleSupported_ = toggle;
    keyboardVersion_ = keyboardVersion;
    keyboardExtension_ = keyboardExtension;
    return;
  }
  if (!isMac) {
    require(keyboardVersion == keyboardVersion_ && keyboardExtension == keyboardExtension_,
            "Keyboard contract changed within stream");
  }
  if (width != hostWidth_ || height != hostHeight_) {
    // A Mac host may change its size within a stream; then held input is let go and a new mapping
    // is awaited. For Windows a new size needs a new epoch.
    require(isMac, "Input geometry changed without epoch");
    releaseAll();
    hostWidth_ = width;
    hostHeight_ = height;
    mapping_ = {};
  }
  // Once middleSupported_ is false, sendMouse refuses middleMouseUp, so a held middle button must
  // go first.
  if (middleSupported_ && !middle && middleHeld_) releaseAll();
  middleSupported_ = middle;
  toggleSupported_ = toggle;
  if (controlAllowed != controlAllowed_) {
    if (!controlAllowed) releaseAll();
    controlAllowed_ = controlAllowed;
  }
}

bool ViewerInput::setViewport(const Viewport& viewport) {
  // The release is retried here, but even a success returns false without a mapping. The next call
  // can set one.
  if (releasePending_) {
    releaseAll();
    mapping_ = {};
    return false;
  }
  // A Windows picture must have exactly the host's pixel size, which keeps out frames of another
  // size; for a Mac any picture that is not empty will do.
  const bool fits = platform_ == Platform::windows
                        ? viewport.decoded.width == static_cast<std::uint32_t>(hostWidth_) &&
                              viewport.decoded.height == static_cast<std::uint32_t>(hostHeight_)
                        : !viewport.decoded.isEmpty();
  if (active_ && viewport.ownerTag == ownerTag_ && restart_ != 0 && viewport.restart == restart_ &&
      fits && viewport.placement.generation != 0) {
    // A new generation means that points map differently, so a drag must not run on across it. If
    // the release fails, the new placement is not taken.
    if (hasMapping() && mapping_.generation != viewport.placement.generation) {
      resetScrollRemainders();
      if (anythingHeld() && !releaseAll()) return false;
    }
    mapping_ = viewport.placement;
    return true;
  }
  // The picture no longer belongs to this input, so what is held is let go and the mapping
  // dropped.
  resetScrollRemainders();
  if (anythingHeld()) releaseAll();
  mapping_ = {};
  return false;
}

// Checks kind, button and click count against what the host supports and what is held, maps the
// point, sends, and then updates the held flags. A refusal before the send uses no sequence
// number.
bool ViewerInput::sendMouse(std::string_view kind, double x, double y, std::uint64_t generation,
                            int clickCount, unsigned button, bool relative) {
  if (!captureAllowed()) return false;
  const bool extendedKind = is_extended_kind(kind);
  if (extendedKind ? !extendedInput_ : !is_basic_kind(kind)) return false;
  const bool auxiliary = kind.starts_with("auxiliary");
  if (auxiliary && button != 3 && button != 4) return false;
  // 0 means that no count was given. A leftClick is a whole click and goes up to 2, presses and
  // releases up to 3; moves and right clicks take none.
  if (clickCount != 0) {
    if (clickCount < 1 || clickCount > (kind == "leftClick" ? 2 : 3)) return false;
    if (kind == "mouseMove" || kind == "rightClick") return false;
  }
  const bool middle = kind.starts_with("middle");
  if (middle && !middleSupported_) return false;
  // An up needs its own down first, so a stray one is never sent.
  if ((kind == "mouseUp" && !leftHeld_) || (kind == "middleMouseUp" && !middleHeld_) ||
      (extendedKind && ends_with_up(kind) && !(extraButtons_ & button_bit(kind, button)))) {
    return false;
  }
  // Without extended input, left and middle are not held together.
  if (!extendedInput_ && ((kind == "middleMouseDown" && (leftHeld_ || middleHeld_)) ||
                          (kind == "mouseDown" && middleHeld_))) {
    return false;
  }
  // Relative moves go through sendMouseDelta, and complete clicks need a real point.
  if (relative &&
      (!extendedInput_ || kind == "mouseMove" || kind == "leftClick" || kind == "rightClick")) {
    return false;
  }

  std::optional<std::pair<double, double>> point;
  if (!relative) point = map_placement(mapping_, x, y, generation);
  // An up outside the picture still has to reach the host, so with extended input it goes to the
  // centre. NaN or infinite coordinates do not get this.
  const bool centred = relative || (!point && ends_with_up(kind) && extendedInput_ &&
                                    std::isfinite(x) && std::isfinite(y));
  if (!point && centred) {
    // This is the middle of the surface, run through the same mapping: (400, 300) in an 800 x 600
    // surface gives (0.5, 0.5) in a centred picture. A stale generation still yields no point.
    point = map_placement(mapping_, mapping_.target.width / 2.0, mapping_.target.height / 2.0,
                          generation);
    relative = true;
  }
  if (!point) {
    // The up cannot be sent, but the button must not stay down on the host, so everything is let
    // go instead.
    if (ends_with_up(kind) && anyButtonDown()) releaseAll();
    return false;
  }

  Json payload = {{"point", {{"x", point->first}, {"y", point->second}}}};
  if (auxiliary) payload["mouseButton"] = button;
  if (relative) payload["relativeMouse"] = true;
  if (platform_ == Platform::windows && kind == "middleMouseDown" && !relative) {
    payload["middleDragWidth"] = mapping_.width;
    payload["middleDragHeight"] = mapping_.height;
  }
  // Hosts without extended input get no count, except in a Mac leftClick, which carries it even
  // when it is 0.
  if ((clickCount >= 1 && clickCount <= 3 && extendedInput_) ||
      (platform_ == Platform::mac && kind == "leftClick")) {
    payload["clickCount"] = clickCount;
  }
  // Only moves go the fast way, since a lost press or release would leave a button in the wrong
  // state. The flags below change after a successful send; a failed one is covered by
  // releasePending_.
  if (!sendInput(kind, std::move(payload), kind == "mouseMove")) return false;
  if (kind == "mouseDown") leftHeld_ = true;
  if (kind == "mouseUp") leftHeld_ = false;
  if (kind == "middleMouseDown") middleHeld_ = true;
  if (kind == "middleMouseUp") middleHeld_ = false;
  if (extendedKind) {
    if (ends_with_up(kind)) {
      extraButtons_ &= ~button_bit(kind, button);
    } else {
      extraButtons_ |= button_bit(kind, button);
    }
  }
  return true;
}

bool ViewerInput::sendScroll(double deltaX, double deltaY,
                             std::optional<std::pair<double, double>> point,
                             std::uint64_t generation) {
  if (!captureAllowed() || !std::isfinite(deltaX) || !std::isfinite(deltaY) ||
      std::abs(deltaX) > kMaxDelta || std::abs(deltaY) > kMaxDelta) {
    // Saved fractions must not leak into a later scroll after a refused one.
    resetScrollRemainders();
    return false;
  }
  Json payload = Json::object();
  if (point) {
    const auto mapped = map_placement(mapping_, point->first, point->second, generation);
    if (!mapped) {
      resetScrollRemainders();
      return false;
    }
    payload["point"] = {{"x", mapped->first}, {"y", mapped->second}};
  }
  if (platform_ == Platform::mac) {
    // A Mac scrolls in whole lines, so fractions of a notch are saved up.
    if (scrollModifiers_ != modifiers_) resetScrollRemainders();
    // Adds the saved fraction, takes the whole part towards zero and keeps the rest: three times
    // 0.4 gives 0, 0 and then 1 with 0.2 left over. The 1e-9 lets a sum such as 0.9999999999 count
    // as 1 in spite of rounding.
    const auto step = [](double& remainder, double delta) {
      const double sum = remainder + delta;
      const double whole = std::trunc(sum + std::copysign(1e-9, sum));
      remainder = sum - whole;
      return whole;
    };
    deltaX = step(scrollRemainderX_, deltaX);
    deltaY = step(scrollRemainderY_, deltaY);
    // Less than a full step is saved up and counts as success, though nothing is sent.
    if (deltaX == 0 && deltaY == 0) return true;
  }
  payload["deltaX"] = deltaX;
  payload["deltaY"] = deltaY;
  if (sendInput("scroll", std::move(payload), false)) return true;
  resetScrollRemainders();
  return false;
}

// These go the fast way like moves, so a lost one is not sent again and does not stop input. The
// limit of 1000 itself is allowed.
bool ViewerInput::sendMouseDelta(double deltaX, double deltaY) {
  if (!captureAllowed() || !extendedInput_ || !std::isfinite(deltaX) || !std::isfinite(deltaY) ||
      std::abs(deltaX) > kMaxDelta || std::abs(deltaY) > kMaxDelta) {
    return false;
  }
  return sendInput("mouseDelta", {{"deltaX", deltaX}, {"deltaY", deltaY}}, true);
}

bool ViewerInput::sendKey(Platform platform, std::uint16_t code, bool down, bool repeat,
                          std::uint32_t modifiers, bool keypadEnter, std::uint32_t scanCode,
                          bool extended) {
  if (platform != platform_ || !captureAllowed() || modifiers >= kModifierLimit) return false;
  if (platform_ == Platform::windows) {
    // The keypad Enter shares code 13 with the main one, so it can be told apart only with
    // keyboard extension 1.
    if (keyboardVersion_ == 0 || !is_forwardable_key(code, keyboardVersion_, keyboardExtension_) ||
        (keypadEnter && (keyboardExtension_ != 1 || code != 13))) {
      return false;
    }
  } else if (code > 127) {
    return false;
  }
  // The keypad Enter is remembered as 13 + 256 = 269, apart from the main Enter's 13, so each
  // needs its own up.
  const auto identity = static_cast<std::uint16_t>(code + (keypadEnter ? 256 : 0));
  // A repeat or an up counts only for a key that is held. After a releaseAll, a key still
  // physically down sends nothing until it is pressed anew.
  if ((!down || repeat) && !heldKeys_.contains(identity)) return false;

  Json payload = Json::object();
  if (platform_ == Platform::windows) {
    payload["windowsKeyCode"] = std::uint64_t{code};
    if (keypadEnter) payload["windowsKeypadEnter"] = true;
    // A scan code outside 1 to 127 is left out together with its flag, and the key still goes.
    // sendWindowsKey passes 0 for that purpose.
    if (extendedInput_ && scanCode >= 1 && scanCode <= 127) {
      payload["windowsScanCode"] = std::uint64_t{scanCode};
      payload["windowsExtended"] = extended;
    }
  } else {
    payload["keyCode"] = std::uint64_t{code};
    payload["modifiers"] = std::uint64_t{modifiers};
  }
  if (!sendInput(down ? "keyDown" : "keyUp", std::move(payload), false)) return false;
  // Later messages that bring no modifiers of their own take these, and a change here makes
  // sendScroll drop its saved fractions.
  if (platform_ == Platform::mac) modifiers_ = modifiers;
  if (down) {
    heldKeys_.insert(identity);
  } else {
    heldKeys_.erase(identity);
  }
  return true;
}

}  // namespace pelmar
