#pragma once

#include <functional>
#include <string>

#include "api/scoped_refptr.h"
#include "video/screen/capture_lifetime.h"
#include "video/screen/encoder_choice.h"
#include "video/screen/screen_output.h"
#include "video/send/video_sender.h"

namespace webrtc {
class VideoEncoderFactory;
}

namespace pelmar {

class DesktopSource;

PixelSize desktop_size(const GpuDevice& gpu);

// The running stream: a display, its capture, the encoder and the sender. It knows how to build,
// restart and stop them, but not when. Peer thread only.
class ScreenStream final : private VideoSender::Producer {
 public:
  ScreenStream(const ScreenTerms& terms, ScreenHost& host, DisplayServices& displays);
  ~ScreenStream() override;

  // Opens a display and starts the encoder, retreating as far as it must. Throws.
  void prepareScreen();
  // Takes over what a background start has prepared.
  void adopt(ScreenOutput output, std::shared_ptr<CaptureLifetime> lifetime,
             std::unique_ptr<PelmarStreamEncoder> encoder);
  // Moves to another display, with a new capture and an encoder that is not started.
  void installDevice(std::shared_ptr<GpuDevice> gpu, bool preferGraphicsCapture = false);

  // Restarts the encoder with the settings in force, under a new identity.
  void resetVideoStream(bool keepAutomaticRate = false);
  // The two halves of that, for a start that runs its encoder elsewhere.
  std::unique_ptr<PelmarStreamEncoder> createVideoEncoder(std::shared_ptr<GpuDevice> gpu,
                                                          CaptureLifetime& lifetime,
                                                          EncoderWish wish);
  StreamParameters beginStream(const GpuDevice& gpu, bool keepAutomaticRate = false);
  // `onError` may be called on any thread, also after the stream is gone.
  std::unique_ptr<webrtc::VideoEncoderFactory> makeEncoderFactory(
      std::function<void(std::string)> onError);

  void startCapture(bool afterDisplayFit);
  // After the encoder gave up 10-bit frames for 8-bit ones.
  void restartCaptureForEncoder();
  void setPaused(bool paused);
  void stopCapture();
  void stopEncoder();
  // Lets go of the capture, the encoder and the device, but not of the display's mode.
  void release(bool inBackground);
  // The answer is `restored` also when nothing was changed.
  ModeRestore restoreDisplay();

  Json video_description() const;
  PelmarStreamEncoder* encoder() const override { return streamEncoder_.get(); }
  PixelSize encodeSize() const override;
  DesktopSource* source() const { return desktopSource_.get(); }
  ScreenOutput& output() { return output_; }
  const ScreenOutput& output() const { return output_; }
  VideoConfig& config() { return config_; }
  EncoderChoice& choice() { return choice_; }
  VideoSender& sender() { return sender_; }

 private:
  void setCaptureRate(int fps) override;
  void makeSource();
  void startEncoder(EncoderWish wish);
  void retreatAfter(const VideoEncoderStartError& error);
  void requireDevice() const;

  const ScreenTerms& terms_;
  ScreenHost& host_;
  DisplayServices& displays_;
  VideoConfig config_;
  EncoderChoice choice_;
  VideoSender sender_;
  ScreenOutput output_;
  std::shared_ptr<CaptureLifetime> captureLifetime_;
  std::unique_ptr<PelmarStreamEncoder> streamEncoder_;
  webrtc::scoped_refptr<DesktopSource> desktopSource_;
  TimePoint pausedAt_;
};

}  // namespace pelmar
