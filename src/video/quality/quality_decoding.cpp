#include "video/quality/quality_decoding.h"

#include <stdexcept>

#include "decode/nvidia/nv_viewer_decoder.h"
#include "decode/nvidia/nv_viewer_surfaces.h"
#include "decode/stream/video_packet_framer.h"

namespace pelmar {

struct QualityDecoding::State {
  State(LUID adapter, ID3D11Device* device, ID3D11RenderTargetView* target, std::int32_t width,
        std::int32_t height)
      : target(target),
        size{static_cast<decltype(size.width)>(width), static_cast<decltype(size.height)>(height)},
        decoder(adapter, [this](const NVDecodedFrame& frame) { consume(frame); }),
        surfaces(decoder, device) {}

  void consume(const NVDecodedFrame& frame) {
    if (!(frame.size == size) || frame.timestamp != expected)
      throw std::runtime_error("Quality decoded identity mismatch");
    surfaces.present(frame);
    surfaces.draw(target, size, ViewerZoom{.scale = 1.0, .offsetX = 0.5, .offsetY = 0.5});
    ++decoded;
  }

  ID3D11RenderTargetView* target;
  PixelSize size;
  std::int64_t expected = 0;
  int decoded = 0;
  NVViewerDecoder decoder;
  NVViewerSurfaces surfaces;
  VideoPacketFramer framer;
};

QualityDecoding::QualityDecoding(LUID adapter, ID3D11Device* device, ID3D11RenderTargetView* target,
                                 std::int32_t width, std::int32_t height)
    : state_(std::make_unique<State>(adapter, device, target, width, height)) {}

QualityDecoding::~QualityDecoding() = default;

void QualityDecoding::feed(const std::uint8_t* bytes, std::size_t size, double seconds,
                           std::int64_t expected100ns) {
  state_->expected = expected100ns;
  state_->framer.feed(ByteSpan(bytes, size), [&](ReceiverPacket packet) {
    switch (packet.kind) {
      case RecordType::parameterSets:
        state_->decoder.configure(packet.payload);
        break;
      case RecordType::picture:
        state_->decoder.decode(packet.payload, seconds);
        break;
      default:
        throw std::runtime_error("Invalid quality window packet");
    }
  });
}

int QualityDecoding::decoded() const { return state_->decoded; }

bool QualityDecoding::betweenRecords() const { return state_->framer.betweenRecords(); }

}  // namespace pelmar
