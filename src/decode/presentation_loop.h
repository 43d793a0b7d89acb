#pragma once

#include <functional>

#include "decode/viewer_backend.h"

namespace pelmar {

// Decodes what arrives and shows each picture at once, until the video stops or its codec changes.
// Throws when it fails. Decode thread only.
void present_viewer_video(VideoExchange& exchange, const ViewerBackend& backend, FrameGate& gate,
                          HWND window, const std::function<void()>& requestKeyFrame);

}  // namespace pelmar
