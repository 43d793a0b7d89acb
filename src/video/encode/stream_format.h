#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "video/encode/stream_encoder.h"

namespace pelmar {

constexpr std::uint32_t kNvidiaVendor = 0x10DE;
constexpr std::uint32_t kQualcommVendor = 0x4D4F4351;

// The numbers go into logs.
enum class EncoderRoute { captureGpu = 1, otherAdapter = 2, software = 3 };
enum class EncoderStartResult { started = 1, noTransform = 2, failed = 3 };

// One attempt at a stream.
struct StreamFormat {
  StreamParameters parameters;
  VideoCodec codec = VideoCodec::hevc;
  EncoderRoute route = EncoderRoute::captureGpu;
  bool chroma444 = false;
  bool pq = false;
  std::uint32_t captureVendor = 0;
};

// Brings what was asked for within what encoders take. The size is only made even.
StreamParameters encodable(StreamParameters wanted);

// Lines of connection-trace.log.
void logEncoderStart(const StreamFormat& format, EncoderStartResult result, std::uint32_t hr);
void logEncoderRuntime(const std::exception& error, const StreamFormat& format,
                       std::uint64_t submitted);
// Only for the connection history.
void record_encoder_start(const StreamFormat& format, EncoderStartResult result, std::uint32_t hr);

// Where an encoder failed, as a word that gives away nothing of the screen.
std::string_view encoder_failure_stage(std::string_view text);

}  // namespace pelmar
