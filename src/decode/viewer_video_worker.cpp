#include "decode/viewer_video_worker.h"

#include "base/check.h"
#include "base/trace.h"
#include "decode/presentation_loop.h"
#include "decode/stream/key_frame_pacer.h"
#include "decode/stream/video_exchange.h"
#include "decode/viewer_backend.h"

namespace pelmar {
namespace {

constexpr const char* kNoDecoder = "No compatible viewer video decoder";

// On a decode thread, what it serves.
thread_local const VideoExchange* servedExchange = nullptr;

void decode_until_stopped(VideoExchange& exchange, const ViewerVideoWorker::Options& options) {
  const ComApartment apartment;
  check_hr(apartment.result(), "Viewer worker COM");
  ComPtr<IDXGIFactory1> factory;
  check_hr(CreateDXGIFactory1(IID_PPV_ARGS(&factory)), "Viewer worker GPU factory");

  // Once round for each change of codec.
  while (!exchange.isStopped()) {
    const auto stream = exchange.awaitConfiguration(KeyFramePacer::kInterval);
    if (!stream) {
      if (!exchange.isStopped()) options.requestKeyFrame();
      continue;
    }
    append_connection_trace_line("viewerPicture configured");
    FrameGate gate(exchange);
    const auto backend = open_viewer_backend(*factory.Get(), options.adapter, *stream, gate);
    require(backend.has_value(), kNoDecoder);
    append_connection_trace_line("viewerPicture opened");
    present_viewer_video(exchange, *backend, gate, options.window, options.requestKeyFrame);
  }
}

}  // namespace

ViewerVideoWorker::ViewerVideoWorker(Options options) {
  require(options.window && is_within_window_bounds(options.size), "Invalid viewer worker window");
  if (!options.requestKeyFrame) options.requestKeyFrame = [] {};
  exchange_ = std::make_shared<VideoExchange>(options.epoch, options.size);
  thread_ = std::thread(
      [exchange = exchange_, options = std::move(options)] { run(*exchange, options); });
}

ViewerVideoWorker::~ViewerVideoWorker() {
  stop();
  // Only when this is the decode thread itself, which ends as soon as its callback returns.
  if (thread_.joinable()) thread_.detach();
}

void ViewerVideoWorker::stop() {
  exchange_->stop();
  if (servedExchange != exchange_.get()) std::call_once(joined_, [this] { thread_.join(); });
}

void ViewerVideoWorker::feed(std::uint64_t epoch, ByteSpan bytes) { exchange_->feed(epoch, bytes); }

void ViewerVideoWorker::submit(std::uint64_t epoch, ReceiverPacket packet) {
  exchange_->submit(epoch, std::move(packet));
}

std::uint64_t ViewerVideoWorker::restart(std::uint64_t epoch) { return exchange_->restart(epoch); }

void ViewerVideoWorker::resetStatistics(std::uint64_t epoch) { exchange_->resetStatistics(epoch); }

void ViewerVideoWorker::setViewport(PixelSize size, const ViewerZoom& zoom) {
  exchange_->setViewport({size, zoom});
}

void ViewerVideoWorker::invalidate(bool staleCheck) { exchange_->invalidate(staleCheck); }

ViewerVideoStatistics ViewerVideoWorker::statistics() { return exchange_->statistics(); }

void ViewerVideoWorker::setCodec(const Json& description) {
  exchange_->setCodec(description.at("codec") == "h264" ? VideoCodec::h264 : VideoCodec::hevc);
}

void ViewerVideoWorker::run(VideoExchange& exchange, const Options& options) noexcept {
  servedExchange = &exchange;
  try {
    decode_until_stopped(exchange, options);
  } catch (const ViewerHEVCUnavailable&) {
    exchange.fail(kNoDecoder);
  } catch (const std::exception& error) {
    exchange.fail(error.what());
  } catch (...) {
    exchange.fail("Viewer video worker failed");
  }
  ignore_failure([&] {
    const auto failure = exchange.failureToReport();
    if (failure && options.failed) options.failed(*failure);
  });
}

}  // namespace pelmar
