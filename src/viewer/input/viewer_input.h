#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "decode/render/picture_geometry.h"

namespace pelmar {

// Where a point of the surface lies on the picture, as fractions of it. Empty outside the picture
// or for another generation.
std::optional<std::pair<double, double>> map_placement(const ViewerPlacement& placement, double x,
                                                       double y, std::uint64_t generation);

// Turns what the user does in the viewer into input messages for the host, and remembers every key
// and button that it holds there, so that it can let go of them all. UI thread.
class ViewerInput {
 public:
  enum class Platform { windows = 0, mac = 1 };
  using Sender = std::function<bool(std::string_view label, const Json&)>;
  using Clock = std::function<std::int64_t()>;

  // What the window knows of the picture on each refresh.
  struct Viewport {
    std::uint64_t ownerTag = 0;
    std::uint64_t restart = 0;
    PixelSize decoded;
    ViewerPlacement placement;
  };

  static constexpr std::uint64_t kLastSequence = 9'007'199'254'740'991;
  static constexpr std::size_t kMaxTextBytes = 8192;
  static constexpr double kMaxDelta = 1000;
  // Mac modifiers are five bits.
  static constexpr std::uint32_t kModifierLimit = 32;

  // Throws "Missing viewer input owner", or for an invalid session id.
  ViewerInput(Platform platform, std::uint64_t ownerTag, std::string_view sessionId, Sender send,
              Clock unixMilliseconds = nullptr);

  bool sendInput(std::string_view kind, Json payload, bool fast);
  bool releaseAll();
  bool sendHeartbeat(bool requested, bool ready);
  bool sendEarlyHeartbeat(const std::string& epoch);
  bool queryInputSource();
  bool sendText(std::string_view text);
  void reset();

  bool captureAllowed() const;
  bool anyButtonDown() const { return leftHeld_ || middleHeld_ || extraButtons_ != 0; }
  bool anythingHeld() const { return anyButtonDown() || !heldKeys_.empty(); }

  // The session's live state, which the window follows on each refresh.
  void setActive(bool active);
  bool isActive() const { return active_; }
  void setEngaged(bool engaged);
  bool isEngaged() const { return engaged_; }

  // Throws for a description that input cannot follow.
  void updateHost(const Json& description, std::uint64_t restart, std::int64_t nowUnixMs);

  bool setViewport(const Viewport& viewport);
  void clearMapping() { mapping_ = {}; }
  bool sendMouse(std::string_view kind, double x, double y, std::uint64_t generation,
                 int clickCount, unsigned button, bool relative);
  bool sendScroll(double deltaX, double deltaY, std::optional<std::pair<double, double>> point,
                  std::uint64_t generation);
  bool sendMouseDelta(double deltaX, double deltaY);

  bool sendKey(Platform platform, std::uint16_t code, bool down, bool repeat,
               std::uint32_t modifiers, bool keypadEnter, std::uint32_t scanCode, bool extended);
  bool sendMacKey(std::uint16_t code, bool down, bool repeat, std::uint32_t modifiers) {
    return sendKey(Platform::mac, code, down, repeat, modifiers, false, 0, false);
  }
  bool sendWindowsKey(std::uint16_t key, bool down, bool repeat, bool keypadEnter) {
    return sendKey(Platform::windows, key, down, repeat, 0, keypadEnter, 0, false);
  }

  Platform platform() const { return platform_; }
  std::uint64_t releaseGeneration() const { return releaseGeneration_; }
  bool extendedInput() const { return extendedInput_; }
  bool middleSupported() const { return middleSupported_; }
  bool inputSourceToggleSupported() const { return toggleSupported_; }
  int keyboardExtension() const { return keyboardExtension_; }
  bool hasMapping() const { return mapping_.generation != 0; }
  const ViewerPlacement& mapping() const { return mapping_; }
  std::uint64_t videoRestart() const { return restart_; }

 private:
  void resetScrollRemainders();
  void forgetHeld();

  const Platform platform_;
  const std::uint64_t ownerTag_;
  std::uint64_t restart_ = 0;
  std::uint64_t sequence_ = 0;
  const std::string sessionId_;
  std::string epoch_;
  const Sender send_;
  const Clock clock_;
  ViewerPlacement mapping_;
  std::int32_t hostWidth_ = 0;
  std::int32_t hostHeight_ = 0;
  int keyboardVersion_ = 0;
  int keyboardExtension_ = 0;
  bool extendedInput_ = false;
  std::int64_t clockOffsetMs_ = 0;
  double hostTimeMs_ = -1;
  std::uint64_t releaseGeneration_ = 0;
  std::uint32_t extraButtons_ = 0;
  bool active_ = false;
  bool engaged_ = false;
  bool controlAllowed_ = false;
  bool leftHeld_ = false;
  bool middleHeld_ = false;
  bool middleSupported_ = false;
  bool toggleSupported_ = false;
  bool releasePending_ = false;
  std::uint32_t modifiers_ = 0;
  std::set<std::uint16_t> heldKeys_;
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  std::uint32_t scrollModifiers_ = 0;
};

}  // namespace pelmar
