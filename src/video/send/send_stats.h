#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/connection_event.h"
#include "base/json.h"

namespace pelmar {

// Trace values, capped to what a trace event holds.
void trace_count(ConnectionEvent event, std::uint64_t count);
void trace_milliseconds(ConnectionEvent event, Microseconds time);

// Counts what is captured, encoded and sent, in windows of at least a second. Any thread.
class SendStats {
 public:
  struct Labels {
    std::string trackID;
    std::string epoch;
    int targetFPS = 0;
    int targetBitrate = 0;
  };

  void restart(TimePoint now);
  void addCaptured();
  void addEncoded(Microseconds encodeTime, Microseconds captureAge);
  // A unit is with its channel, `sendTime` after it left the encoder.
  void add(std::uint64_t bytes, Microseconds sendTime);

  // Ends the window and begins the next. Empty while the window is too short.
  std::optional<Json> sample(TimePoint now, const Labels& labels);

 private:
  struct Window {
    std::optional<TimePoint> start;
    std::int64_t captured = 0;
    std::int64_t encoded = 0;
    std::int64_t sent = 0;
    std::uint64_t sentBytes = 0;
    Microseconds encodeSum{};
    Microseconds captureAgeSum{};
    Microseconds sendSum{};
  };

  std::mutex mutex_;
  Window window_;
};

}  // namespace pelmar
