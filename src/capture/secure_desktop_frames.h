#pragma once

#include "capture/frame_output.h"

namespace pelmar {

// Keeps the stream alive while the desktop cannot be captured. Capture thread only.
class SecureDesktopFrames {
 public:
  // The pictures come upright and in sRGB, so the only pass that they can need is the one to PQ.
  SecureDesktopFrames(const std::stop_token& stop, const CaptureJob& job, CaptureSignals& signals,
                      FrameOutput& output, const DesktopRotation* pqPass)
      : stop_(stop), job_(job), signals_(signals), output_(output), pqPass_(pqPass) {}

  // Whether a secure desktop or the enrollment prompt has taken the desktop's place.
  bool needed() const;

  // Returns when the desktop is back or on a stop request. Throws when there is nothing to show.
  void render_secure_desktop_frame();

 private:
  void upload(const SecureDesktopSource::Frame& frame);

  const std::stop_token stop_;
  const CaptureJob& job_;
  CaptureSignals& signals_;
  FrameOutput& output_;
  const DesktopRotation* const pqPass_;
  ComPtr<ID3D11Texture2D> texture_;
};

}  // namespace pelmar
