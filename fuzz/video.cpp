// The video a host sends a viewer: the stream of records, and the parameter sets and pictures in
// them, down to the bits of a sequence parameter set.
#include "decode/stream/parameter_sets.h"
#include "decode/stream/receiver_queue.h"
#include "decode/stream/video_fragment.h"
#include "decode/stream/video_packet_framer.h"
#include "fuzz/harness.h"

using namespace pelmar;

namespace {

// The sequence parameter sets of a record, read as the decoders' set-up reads them.
void read_sets(const ParameterSets& sets, VideoCodec codec) {
  for (const Bytes& unit : sets.units) {
    if (unit.size() < 2) continue;
    if (codec == VideoCodec::hevc) {
      (void)parse_hevc_sps(unit);
    } else {
      (void)parse_avc_sps(unit);
    }
  }
  (void)sets.annexB();
}

void read_stream(ByteSpan stream, VideoCodec codec, std::size_t piece) {
  VideoPacketFramer framer;
  ReceiverQueue queue;
  queue.reset(1, codec);
  ParameterSets sets;
  bool started = false;
  const auto take = [&](ReceiverPacket packet) {
    fuzz::refusing([&] {
      if (packet.kind == RecordType::parameterSets) {
        sets = ParameterSets(packet.payload, codec);
        read_sets(sets, codec);
      } else if (const auto unit = decoder_input(packet.payload, sets, codec, started)) {
        started = started || unit->idr;
      }
    });
    fuzz::refusing([&] {
      queue.push(1, std::move(packet), TimePoint{});
      while (queue.pop()) {
      }
    });
  };
  // The channel may cut the stream anywhere.
  while (!stream.empty()) {
    const std::size_t next = std::min(piece, stream.size());
    fuzz::refusing([&] { framer.feed(stream.first(next), take); });
    stream = stream.subspan(next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const VideoCodec codec = data[0] & 1 ? VideoCodec::h264 : VideoCodec::hevc;
  const ByteSpan rest = fuzz::input(data + 1, size - 1);
  switch (data[0] >> 1 & 3) {
    case 0:
      read_stream(rest, codec, 1 + (data[0] >> 3));
      break;
    case 1:
      if (rest.size() >= 2) {
        (void)classify_nal(rest, codec);
        (void)(codec == VideoCodec::hevc ? parse_hevc_sps(rest) : parse_avc_sps(rest));
      }
      break;
    case 2:
      for (const std::size_t prefix : {1, 2, 4}) {
        fuzz::refusing([&] {
          Bytes output;
          (void)length_prefixed_to_annex_b(rest, prefix, output, codec);
        });
      }
      break;
    default:
      fuzz::refusing([&] {
        (void)video_fragment_payload("0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2c", rest, true);
      });
  }
  return 0;
}
