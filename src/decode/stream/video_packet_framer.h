#pragma once

#include <array>
#include <functional>

#include "protocol/access_unit_record.h"

namespace pelmar {

// One record of the video stream.
struct ReceiverPacket {
  // As it arrived: it may be a value that RecordType does not name.
  RecordType kind = RecordType::parameterSets;
  // In seconds.
  double timestamp = 0;
  bool flag = false;
  Bytes payload;
};

// False for NaN too. The limit keeps a time in units of 100 ns within 63 bits.
constexpr bool is_valid_video_timestamp(double seconds) { return seconds >= 0 && seconds <= 9e11; }

// Cuts a byte stream into records, wherever its pieces begin and end. One thread at a time.
class VideoPacketFramer {
 public:
  using Sink = std::function<void(ReceiverPacket)>;

  // Calls the sink for each record that the bytes complete. Throws on a bad header, and goes on
  // doing so until `reset`.
  void feed(ByteSpan bytes, const Sink& sink);

  // The next byte begins a header.
  void reset();
  // No record has been begun and left unfinished.
  bool betweenRecords() const { return headerBytes_ == 0 && !inPayload_; }

 private:
  void beginPayload();

  std::array<std::uint8_t, kRecordHeaderBytes> header_{};
  std::size_t headerBytes_ = 0;
  bool inPayload_ = false;
  std::size_t payloadLength_ = 0;
  ReceiverPacket packet_;
};

}  // namespace pelmar
