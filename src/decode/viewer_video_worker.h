#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "decode/viewer_video.h"

namespace pelmar {

class VideoExchange;

// Decodes the host's video and shows it in a window, on a thread of its own. Any thread may call.
// The process must have started Media Foundation.
class ViewerVideoWorker final : public ViewerVideo {
 public:
  struct Options {
    // Not 0.
    std::uint64_t epoch = 0;
    // Empty for the first adapter that can decode the stream.
    std::optional<LUID> adapter;
    // Must outlive the worker's `stop`.
    HWND window = nullptr;
    PixelSize size;

    // Both run on the decode thread with no lock held. They may call or destroy the worker, but
    // must not wait for a thread that could be stopping it.
    std::function<void()> requestKeyFrame;
    // At most once, with the first failure's text.
    std::function<void(std::string)> failed;
  };

  explicit ViewerVideoWorker(Options options);
  ~ViewerVideoWorker() override;

  void stop() override;
  void feed(std::uint64_t epoch, ByteSpan bytes) override;
  void submit(std::uint64_t epoch, ReceiverPacket packet) override;
  std::uint64_t restart(std::uint64_t epoch) override;
  void resetStatistics(std::uint64_t epoch) override;
  void setViewport(PixelSize size, const ViewerZoom& zoom) override;
  void invalidate(bool staleCheck) override;
  ViewerVideoStatistics statistics() override;
  void setCodec(const Json& description) override;

 private:
  static void run(VideoExchange& exchange, const Options& options) noexcept;

  // The thread shares it, because a callback may destroy the worker.
  std::shared_ptr<VideoExchange> exchange_;
  std::once_flag joined_;
  std::thread thread_;
};

}  // namespace pelmar
