#include "display/mode_changes.h"

#include <atomic>
#include <cstdint>

namespace pelmar {
namespace {

// 0 until the first change; the monotonic clock never reads 0 after start-up.
std::atomic<std::int64_t> lastChangeMicroseconds = 0;

}  // namespace

void note_display_mode_change() { lastChangeMicroseconds = monotonic_microseconds(); }

std::optional<TimePoint> last_display_mode_change() {
  const std::int64_t at = lastChangeMicroseconds;
  if (at == 0) return std::nullopt;
  return TimePoint(Microseconds(at));
}

}  // namespace pelmar
