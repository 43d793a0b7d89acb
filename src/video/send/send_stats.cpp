/*
 * Adds up captured, encoded and sent units in one window under a mutex, and turns the window into
 * a JSON sample of rates and mean times. Sampling also ends the window and begins the next, so a
 * count belongs to one sample only. Two helpers above it fit counts and times into trace events.
 */
#include "video/send/send_stats.h"

#include <algorithm>
#include <limits>

#include "base/trace.h"

namespace pelmar {

void trace_count(ConnectionEvent event, std::uint64_t count) {
  trace_event(event, static_cast<std::int32_t>(
                         std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max())));
}

// A negative time becomes 0; converted to unsigned as it is, it would be traced as the largest
// value.
void trace_milliseconds(ConnectionEvent event, Microseconds time) {
  trace_count(event, std::max<std::int64_t>(time.count() / 1000, 0));
}

namespace {

// Viewers refuse larger values under the two keys that they share with other hosts.
constexpr int kMaxConfiguredFps = 60;
constexpr int kMaxBitrateCeiling = 60'000'000;

// Keeps one absurd time from swamping a window's sum.
Microseconds plausible(Microseconds time) {
  return std::clamp<Microseconds>(time, {}, Seconds(60));
}

// The count must not be zero. Fractions are cut off, so 7.9 ms gives 7.
std::int64_t mean_milliseconds(Microseconds sum, std::int64_t count) {
  return std::chrono::duration_cast<Milliseconds>(sum / count).count();
}

}  // namespace

// Discards what was counted so far. Until the first call the window has no start and sample()
// returns nothing.
void SendStats::restart(TimePoint now) {
  const std::scoped_lock lock(mutex_);
  window_ = {.start = now};
}

void SendStats::addCaptured() {
  const std::scoped_lock lock(mutex_);
  ++window_.captured;
}

void SendStats::addEncoded(Microseconds encodeTime, Microseconds captureAge) {
  const std::scoped_lock lock(mutex_);
  ++window_.encoded;
  window_.encodeSum += plausible(encodeTime);
  window_.captureAgeSum += plausible(captureAge);
}

void SendStats::add(std::uint64_t bytes, Microseconds sendTime) {
  const std::scoped_lock lock(mutex_);
  ++window_.sent;
  window_.sentBytes += bytes;
  window_.sendSum += plausible(sendTime);
}

std::optional<Json> SendStats::sample(TimePoint now, const Labels& labels) {
  const std::scoped_lock lock(mutex_);
  if (!window_.start || now - *window_.start < Seconds(1)) return std::nullopt;
  // Taken and replaced under the same lock, so no unit is lost or counted twice between windows.
  const Window window = std::exchange(window_, {.start = now});
  const double seconds = std::chrono::duration<double>(now - *window.start).count();
  const auto rate = [&](auto count) { return static_cast<double>(count) / seconds; };

  Json sample = {{"trackID", labels.trackID},
                 {"captureFPS", rate(window.captured)},
                 {"windowsEpoch", labels.epoch},
                 {"windowsSampleSeconds", seconds},
                 {"windowsEncodedFPS", rate(window.encoded)},
                 {"windowsSendFPS", rate(window.sent)},
                 {"windowsVideoBitrateBps", rate(window.sentBytes * 8)},
                 {"windowsTargetFPS", labels.targetFPS},
                 {"windowsTargetBitrateBps", labels.targetBitrate}};
  // A larger value is left out, not capped; windowsTargetFPS still carries it.
  if (labels.targetFPS <= kMaxConfiguredFps) sample["configuredFPS"] = labels.targetFPS;
  if (labels.targetBitrate <= kMaxBitrateCeiling)
    sample["bitrateCeilingBps"] = labels.targetBitrate;
  // Without units there is no mean, and the division would be by zero, so the keys are absent.
  if (window.encoded > 0) {
    sample["encodeMS"] = mean_milliseconds(window.encodeSum, window.encoded);
    sample["captureAgeMS"] = mean_milliseconds(window.captureAgeSum, window.encoded);
  }
  if (window.sent > 0) sample["sendQueueMS"] = mean_milliseconds(window.sendSum, window.sent);
  return sample;
}

}  // namespace pelmar
