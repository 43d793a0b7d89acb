#pragma once

#include <stdexcept>

#include "base/bytes.h"

namespace pelmar {

// A decoder cannot take this stream at all.
class ViewerHEVCUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A hardware decoder, as the presentation loop drives it. It hands its pictures to a consumer from
// within `decode` and `readEvents`. Decode thread only.
class ViewerDecoder {
 public:
  virtual ~ViewerDecoder() = default;

  // Starts again with the record's parameter sets. False, and nothing done, when it has them.
  virtual bool configure(ByteSpan record) = 0;
  // Starts again with the same parameter sets.
  virtual void reset() = 0;
  // False when the unit was ignored: after a start, all are until an IDR picture comes.
  virtual bool decode(ByteSpan unit, double timestamp) = 0;

  // For a decoder that finishes its pictures in the background.
  virtual bool hasInputInFlight() const { return false; }
  virtual void readEvents() {}
};

}  // namespace pelmar
