#include "host/input/pen.h"

#include <cmath>

namespace pelmar {
namespace {

constexpr double kFullPressure = 1024;
constexpr double kFullTiltDegrees = 90;

POINTER_PEN_INFO pen_record(const PenSample& sample, InputKind kind, bool touches, POINT pixel) {
  POINTER_FLAGS flags = POINTER_FLAG_INRANGE;
  if (kind == InputKind::mouseDown) flags |= POINTER_FLAG_DOWN;
  if (kind == InputKind::mouseMove) flags |= POINTER_FLAG_UPDATE;
  if (kind == InputKind::mouseUp) flags |= POINTER_FLAG_UP;
  if (touches) flags |= POINTER_FLAG_INCONTACT | POINTER_FLAG_FIRSTBUTTON;
  return {
      .pointerInfo = {.pointerType = PT_PEN,
                      .pointerId = 1,
                      .pointerFlags = flags,
                      .ptPixelLocation = pixel},
      .penMask = PEN_MASK_PRESSURE | PEN_MASK_TILT_X | PEN_MASK_TILT_Y,
      .pressure = touches ? static_cast<UINT32>(std::lround(sample.pressure * kFullPressure)) : 0,
      .tiltX = std::lround(sample.tiltX * kFullTiltDegrees),
      .tiltY = std::lround(sample.tiltY * kFullTiltDegrees)};
}

}  // namespace

bool Pen::injectPen(const Json& value, InputKind kind, POINT pixel) {
  const auto sample = read_pen_sample(value);
  const bool moves = kind == InputKind::mouseMove;
  const bool inTurn = moves || kind == (inContact_ ? InputKind::mouseUp : InputKind::mouseDown);
  if (!system_.penAvailable() || !sample || !inTurn) return false;
  if (sample->leaving) {
    if (!moves || inContact_) return false;
    dropPen();
    return true;
  }

  if (!device_) device_ = system_.createPen();
  const bool touches = moves ? inContact_ : kind == InputKind::mouseDown;
  const bool injected = device_ && device_->inject(pen_record(*sample, kind, touches, pixel));
  inContact_ = touches;
  if (!injected || kind == InputKind::mouseUp) dropPen();
  return injected;
}

void Pen::dropPen() {
  device_.reset();
  inContact_ = false;
}

}  // namespace pelmar
