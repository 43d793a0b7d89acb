#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pelmar {

// One line of screen-frame-trace.log. Both words must be literals: they are written later.
struct ScreenFrameTraceRecord {
  std::uint64_t peer = 0;
  std::uint64_t generation = 0;
  std::string_view event;
  std::string_view reason;
  TimePoint capturedAt;
  std::uint64_t bytes = 0;
  bool key = false;
  std::uint64_t queuedFrames = 0;
  std::uint64_t queuedBytes = 0;
  Microseconds queueAge{};
  Microseconds work{};
  double encodedFPS = 0;
  double sentFPS = 0;
  double bitrateBps = 0;
  double sampleSeconds = 0;
};

// Any thread. It never waits for the file; when the writer falls behind, records are only counted.
void trace_screen_frame(const ScreenFrameTraceRecord& record) noexcept;

// The line from "peer=" on.
std::string screen_frame_text(const ScreenFrameTraceRecord& record);

}  // namespace pelmar
