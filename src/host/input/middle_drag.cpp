#include "host/input/middle_drag.h"

#include <cmath>

namespace pelmar {
namespace {

constexpr double kFollowTolerancePixels = 3;
constexpr long kMaxStepPixels = 1000;

}  // namespace

std::optional<MiddleDrag::Delta> MiddleDrag::step(UnitPoint point, Size target,
                                                  const std::optional<Cursor>& cursor) {
  if (!relative_) watchCursor(point, target, cursor);
  // Positions are rounded, not differences, so that slow motion adds up.
  const Delta delta{std::lround(point.x * extent_.width) - std::lround(last_.x * extent_.width),
                    std::lround(point.y * extent_.height) - std::lround(last_.y * extent_.height)};
  last_ = point;
  if (!relative_) return std::nullopt;
  return std::abs(delta.x) <= kMaxStepPixels && std::abs(delta.y) <= kMaxStepPixels ? delta
                                                                                    : Delta{};
}

void MiddleDrag::watchCursor(UnitPoint point, Size target, const std::optional<Cursor>& cursor) {
  if (cursor && !cursor->showing) {
    relative_ = true;
    return;
  }
  const bool strayed =
      cursor && (std::abs(cursor->x - (target.width - 1) * last_.x) > kFollowTolerancePixels ||
                 std::abs(cursor->y - (target.height - 1) * last_.y) > kFollowTolerancePixels);
  relative_ = strayed && point != last_ && strayCursor_ && strayCursor_->x == cursor->x &&
              strayCursor_->y == cursor->y;
  strayCursor_ = strayed ? cursor : std::nullopt;
}

}  // namespace pelmar
