#pragma once

#include <array>

#include "base/clock.h"
#include "protocol/video_bitstream.h"
#include "video/encode/record_buffer.h"

namespace pelmar {

// One encoded picture on its way to the viewer.
struct PelmarStreamAccessUnit {
  // A picture record; in a key unit, a record of parameter sets comes before it.
  RecordBytes records;
  bool key = false;
  TimePoint capturedAt;
  Microseconds encodeTime{};
  TimePoint outputAt;
};

bool begins_with_start_code(ByteSpan bytes);

// Turns an encoder's Annex B output into records. It keeps the latest parameter sets, because not
// every encoder repeats them with each key frame.
class AccessUnitPacker {
 public:
  explicit AccessUnitPacker(VideoCodec codec) : codec_(codec) {}

  // Leaves the unit's times to the caller.
  PelmarStreamAccessUnit packAccessUnit(ByteSpan annexB, std::int64_t unixMilliseconds);

  // Takes the header that an encoder publishes with its output type. Returns whether it announces
  // HEVC Main 10.
  bool readSequenceHeader(ByteSpan header);

  // What the latest sequence parameter set says.
  bool isMain10() const;
  bool is444() const;

 private:
  // Keeps the parameter sets and returns the other NAL units.
  std::vector<ByteSpan> split(ByteSpan annexB);
  Bytes parameterSetPayload() const;

  VideoCodec codec_;
  // By NalKind.
  std::array<Bytes, 3> parameterSets_;
};

}  // namespace pelmar
