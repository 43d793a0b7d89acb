/*
 * Turns a wish for a stream into numbers an encoder accepts, and writes how encoders start and
 * fail into the connection trace and history. `logEncoderStart` writes to both, the history
 * through `record_encoder_start`; `logEncoderRuntime` writes to the trace alone. A runtime failure
 * is first reduced to a stage word by `encoder_failure_stage`, so the text of the exception stays
 * out of the trace.
 */
#include "video/encode/stream_format.h"

#include <algorithm>
#include <format>

#include "base/error.h"
#include "base/trace.h"
#include "protocol/video_settings.h"

namespace pelmar {

StreamParameters encodable(StreamParameters wanted) {
  constexpr int kDefaultBitsPerFrame = 250'000;
  const int fps = std::clamp(wanted.fps, 15, 120);
  // A bitrate of zero or less means no wish and gives 250,000 bits a frame: 60 fps becomes
  // 15,000,000. The default follows the clamped rate, so a wish for 240 fps counts as 120. A size
  // of 1367x769 becomes 1366x768.
  return {{wanted.size.width & ~1, wanted.size.height & ~1},
          fps,
          wanted.bitrate > 0 ? std::clamp(wanted.bitrate, kMinVideoBitrate, kMaxVideoBitrate)
                             : fps * kDefaultBitsPerFrame};
}

void record_encoder_start(const StreamFormat& format, EncoderStartResult result, std::uint32_t hr) {
  record_connection_event(HistoryKind::streamEncoder,
                          {static_cast<int>(format.route), format.codec == VideoCodec::h264,
                           static_cast<int>(result), hr, 0, 0});
}

void logEncoderStart(const StreamFormat& format, EncoderStartResult result, std::uint32_t hr) {
  const StreamParameters& stream = format.parameters;
  append_connection_trace_line(std::format(
      "encoderStart route={} captureVendor={} codec={} size={}x{} fps={} pq={:d} result={} hr=0x{:x}",
      static_cast<int>(format.route), format.captureVendor,
      format.codec == VideoCodec::h264 ? "h264" : "hevc", stream.size.width, stream.size.height,
      stream.fps, format.pq, static_cast<int>(result), hr));
  // Adds the history entry too, so a caller must not record the same start again.
  record_encoder_start(format, result, hr);
}

void logEncoderRuntime(const std::exception& error, const StreamFormat& format,
                       std::uint64_t submitted) {
  std::string line = std::format("encoderRuntime stage={} route={} captureVendor={} submitted={}",
                                 encoder_failure_stage(error.what()),
                                 static_cast<int>(format.route), format.captureVendor, submitted);
  // Only errors that carry a Windows code get an hr field.
  if (const auto* failedCall = dynamic_cast<const WindowsOperationError*>(&error)) {
    line += std::format(" hr=0x{:x}", failedCall->code());
  }
  append_connection_trace_line(line);
}

std::string_view encoder_failure_stage(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kStages[] = {
      {"Encode frame (", "input"},
      {"Asynchronous encoder (", "asyncStatus"},
      {"Encoder event", "event"},
      {"Encoded output (", "output"},
      {"Encoded timestamp (", "timestamp"},
      {"Encoded bytes (", "buffer"},
      {"Encoded map (", "buffer"},
      {"Invalid video output size", "size"},
      {"Video access unit too large", "size"},
      {"video output has no picture", "noPicture"},
      {"Invalid video NAL", "nal"},
      {"video parameters too large", "parameters"},
  };
  // Compares the start of the text, case included, and the first hit wins. An error reworded where
  // it is thrown turns into "other" until its entry here follows.
  for (const auto& [beginning, stage] : kStages) {
    if (text.starts_with(beginning)) return stage;
  }
  return "other";
}

}  // namespace pelmar
