#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/json.h"

// The remote host's pointer shape, shown over the picture in place of this PC's arrow.
namespace pelmar {

constexpr std::size_t kMaxCursorMessageBytes = 24'000;
constexpr std::size_t kMaxCursorPngBytes = 16'384;
constexpr std::uint32_t kMaxCursorPngSide = 192;
constexpr int kMaxCursorSide = 384;

// A pointer shape as the host describes it: a JSON object with "kind", "width" and "height" in
// 96-DPI pixels, "hotspot" as fractions of them, and "png", the image in Base64 or null for the
// built-in arrow.
using HostAppearance = Json;

// An object whose "x" and "y" are finite numbers from 0 to 1.
bool is_unit_point(const Json& value);
bool json_number_in_range(const Json& object, std::string_view key, double low, double high);

// The PNG of an appearance, or nothing for the built-in arrow. Throws for an invalid one.
std::optional<Bytes> parse_host_cursor(const HostAppearance& appearance);

// Which of the host's cursor messages count, and which appearance is current. UI thread.
class HostCursor {
 public:
  static constexpr std::int64_t kArrowDelayUs = 1'000'000;

  explicit HostCursor(std::string_view sessionId);

  void updateCapabilities(const Json& description, std::uint64_t restart, bool enabled);
  bool receive(const Json& message, std::int64_t nowUs);
  // The appearance to show (null for none) and whether the host draws its pointer in the video.
  std::pair<Json, bool> current(std::int64_t nowUs) const;

  bool initialized() const { return initialized_; }
  void setEmbedded(bool embedded) { embedded_ = embedded; }

 private:
  const std::string sessionId_;
  std::string epoch_;
  std::uint64_t lastSequence_ = 0;
  std::uint64_t restart_ = 0;
  bool initialized_ = false;
  bool embedded_ = false;
  Json current_;
  Json pending_;
  std::int64_t pendingSince_ = 0;
};

// A native cursor made from an appearance, or none for the built-in arrow. Throws on failure.
HCURSOR host_cursor_icon(const HostAppearance& appearance, UINT dpi);

// Holds the native cursor of the current appearance. UI thread.
class CursorIcon {
 public:
  CursorIcon() = default;
  CursorIcon(const CursorIcon&) = delete;
  CursorIcon& operator=(const CursorIcon&) = delete;
  ~CursorIcon() { release(); }

  bool update(const HostAppearance& appearance, UINT dpi);
  // None for the arrow.
  HCURSOR cursor() const { return cursor_; }
  void release();

 private:
  HCURSOR cursor_ = nullptr;
  Json appearance_;
  UINT dpi_ = 0;
  bool valid_ = false;
  Json failed_;
  UINT failedDpi_ = 0;
  bool hasFailed_ = false;
};

}  // namespace pelmar
