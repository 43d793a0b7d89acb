#include "decode/presentation_loop.h"

#include <algorithm>
#include <format>
#include <utility>

#include "base/trace.h"
#include "decode/render/viewer_presenter.h"

namespace pelmar {
namespace {

constexpr Milliseconds kIdleWait{250};
constexpr Milliseconds kPollWait{4};

// A minimized window has no size, but a swap chain must have one.
PixelSize swap_chain_size(PixelSize viewport) {
  return {std::max(viewport.width, 1U), std::max(viewport.height, 1U)};
}

void begin_generation(const ViewerBackend& backend, ByteSpan configuration,
                      bool resetPresentation) {
  if (resetPresentation) backend.surfaces->forgetPicture();
  if (configuration.empty() || !backend.decoder->configure(configuration)) backend.decoder->reset();
}

void decode_entry(VideoExchange& exchange, ViewerDecoder& decoder,
                  const ReceiverQueue::Entry& entry) {
  if (!exchange.isCurrent(entry.generation)) return;
  const TimePoint start = monotonic_now();
  decoder.decode(entry.packet.payload, entry.packet.timestamp);
  exchange.recordDecodeTime(entry.generation, start - entry.receivedAt, monotonic_now() - start);
}

}  // namespace

void present_viewer_video(VideoExchange& exchange, const ViewerBackend& backend, FrameGate& gate,
                          HWND window, const std::function<void()>& requestKeyFrame) {
  ViewerDecoder& decoder = *backend.decoder;
  ViewerPresenter presenter(*backend.surfaces, backend.device.Get(), window,
                            swap_chain_size(exchange.viewportSize()));
  KeyFramePacer pacer(monotonic_now());
  Generations seen;
  // Outlasts a turn that was overtaken, or the window would keep a picture that should have gone.
  bool mustDraw = false;
  // The connection trace tells where the wait for the first picture went.
  bool firstReceived = false;
  bool firstDecoded = false;
  bool firstPresented = false;

  while (const auto turn = exchange.awaitTurn(seen, backend.codec,
                                              decoder.hasInputInFlight() ? kPollWait : kIdleWait)) {
    seen = turn->generations;
    gate.setGeneration(seen.queue);
    if (pacer.shouldRequest(turn->keyFrame, monotonic_now())) requestKeyFrame();
    // The callback may have stopped the video, after which the window need not exist.
    if (exchange.isStopped()) return;
    if (turn->newGeneration) {
      begin_generation(backend, *turn->newGeneration, turn->resetPresentation);
    }
    if (turn->viewportChanged) presenter.resize(turn->viewport.size);

    // Once: a decoder that never returns a picture would otherwise write a line for each.
    if (turn->entry && !std::exchange(firstReceived, true)) {
      const auto queued =
          std::chrono::duration_cast<Milliseconds>(monotonic_now() - turn->entry->receivedAt);
      append_connection_trace_line(
          std::format("viewerPicture received queuedMS={}", queued.count()));
    }
    if (turn->entry) decode_entry(exchange, decoder, *turn->entry);
    decoder.readEvents();
    const bool newFrame = gate.takeNewFrame();
    if (newFrame) pacer.recordDecodedFrame(monotonic_now());
    if (newFrame && !std::exchange(firstDecoded, true)) {
      append_connection_trace_line("viewerPicture decoded");
    }

    mustDraw |= newFrame || turn->resetPresentation || turn->viewportChanged || turn->redraw;
    if (mustDraw && exchange.isCurrent(seen)) {
      exchange.recordPresentation(seen, presenter.present(turn->viewport.zoom), newFrame);
      mustDraw = false;
      if (firstDecoded && !std::exchange(firstPresented, true)) {
        append_connection_trace_line("viewerPicture presented");
      }
    }
  }
}

}  // namespace pelmar
