#pragma once

#include <string_view>

#include "base/clock.h"
#include "video/encode/access_unit.h"
#include "video/frame_trace.h"
#include "video/send/video_send_queue.h"

// What the video sender's own files share, and nothing else includes.
namespace pelmar::video_sender {

// How soon after one request a stream that must recover asks the encoder for another key unit.
constexpr Milliseconds kKeyRequestSpacing{250};

inline ScreenFrameTraceRecord about(const PelmarStreamAccessUnit& unit, std::string_view event,
                                    std::string_view reason,
                                    const VideoSendQueue::Load& load = {}) {
  return {.event = event,
          .reason = reason,
          .capturedAt = unit.capturedAt,
          .bytes = unit.records.size(),
          .key = unit.key,
          .queuedFrames = load.units,
          .queuedBytes = load.bytes,
          .queueAge = load.oldestAge};
}

}  // namespace pelmar::video_sender
