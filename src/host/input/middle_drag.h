#pragma once

#include <optional>

#include "protocol/input_message.h"

namespace pelmar {

// A drag with the middle button. 3D and map programs hide the cursor or hold it still meanwhile
// and read only relative motion, so the drag turns relative as soon as it notices either. Under
// the injector's lock.
class MiddleDrag {
 public:
  struct Size {
    double width = 0;
    double height = 0;
  };

  // In pixels from the target's corner.
  struct Cursor {
    int x = 0;
    int y = 0;
    bool showing = false;
  };

  struct Delta {
    long x = 0;
    long y = 0;
  };

  // `extent` is how many pixels of motion the whole target stands for.
  MiddleDrag(UnitPoint start, Size extent, bool relative)
      : last_(start), extent_(extent), relative_(relative) {}

  // Empty while the drag is absolute.
  std::optional<Delta> step(UnitPoint point, Size target, const std::optional<Cursor>& cursor);

 private:
  void watchCursor(UnitPoint point, Size target, const std::optional<Cursor>& cursor);

  UnitPoint last_;
  Size extent_;
  bool relative_;
  // Where the cursor was last seen when it had not followed.
  std::optional<Cursor> strayCursor_;
};

}  // namespace pelmar
