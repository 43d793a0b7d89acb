#pragma once

#include <windows.h>

#include <cstdint>

#include "base/json.h"

namespace pelmar {

// The pointer's place as fractions of the display. Null when it is hidden or elsewhere.
Json cursor_position_json(POINT position, const RECT& display, bool visible);

// Describes the cursor to the viewer, as a PNG or else as a plain arrow. The session's thread only.
class CursorShapeCache {
 public:
  Json shape(HCURSOR cursor, std::int64_t nowMicroseconds);

 private:
  HCURSOR cursor_ = nullptr;
  std::int64_t builtAtMicroseconds_ = 0;
  Json shape_;
};

}  // namespace pelmar
