#include "capture/capture_errors.h"

namespace pelmar {

using namespace capture_text;

bool is_capture_recovery_failure(std::string_view text) {
  return text == kNoFrames || text == kNoSurfaceAfterFit || text == kLostSurface ||
         text == kLostDisplay || text == kDeviceReset || text == kEncoderSilent;
}

std::string display_fit_failure_text(bool afterDisplayFit, bool frameDelivered,
                                     std::string_view text) {
  if (afterDisplayFit && !frameDelivered && text != kDeviceReset && text != kEncoderSilent) {
    if (is_capture_recovery_failure(text)) return kNoSurfaceAfterFit;
    if (text == kUnavailable || text.starts_with(kDesktopChanged)) return kNoFirstFrameAfterFit;
  }
  return std::string(text);
}

}  // namespace pelmar
