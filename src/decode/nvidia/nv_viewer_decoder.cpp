/*
 * Runs HEVC units through NVIDIA's parser and hardware decoder and lends the finished pictures to
 * the consumer as mapped CUDA memory. decode hands a unit to the parser, which calls back before
 * returning: the sequence callback creates the decoder, the decode callback submits a picture and
 * the display callback maps it for the consumer. An exception in a callback is stored in sequence_
 * and thrown again by decode, after which a reset is needed. A reset replaces the parser, drops
 * the decoder and starts a new generation.
 */
#include "decode/nvidia/nv_viewer_decoder.h"

#include <algorithm>

#include "base/scope_exit.h"
#include "decode/stream/video_packet_framer.h"

namespace pelmar {
namespace {

constexpr int kMinDecodeSurfaces = 2;
constexpr int kMaxDecodeSurfaces = 24;
constexpr unsigned kOutputSurfaces = 2;
// A macroblock is 16 by 16 pixels, so a coded picture of 1920 by 1088 takes up 8160 of them. The
// 64-bit type keeps the product with nMaxMBCount from overflowing.
constexpr std::uint64_t kMacroblockPixels = 256;

bool is_main_profile(const CUVIDEOFORMAT& format) {
  return format.codec == cudaVideoCodec_HEVC && format.chroma_format == cudaVideoChromaFormat_420 &&
         format.bit_depth_luma_minus8 == 0 && format.bit_depth_chroma_minus8 == 0 &&
         format.progressive_sequence != 0;
}

bool fits_hardware(PixelSize coded, const CUVIDDECODECAPS& caps) {
  return coded.width >= caps.nMinWidth && coded.width <= caps.nMaxWidth &&
         coded.height >= caps.nMinHeight && coded.height <= caps.nMaxHeight &&
         coded.area() <= caps.nMaxMBCount * kMacroblockPixels && is_within_picture_bounds(coded);
}

// The sign checks come before the cast, since a negative end would turn into a huge unsigned
// number. With 1088 coded rows, 0 to 1080 passes, while 0 to 1079 fails for its odd length, which
// 4:2:0 chroma cannot halve.
bool is_valid_span(int first, int end, std::uint32_t coded) {
  return first >= 0 && end > first && static_cast<std::uint32_t>(end) <= coded &&
         (end - first) % 2 == 0;
}

}  // namespace

bool can_decode_to_nv12(const CUVIDDECODECAPS& caps) {
  // The mask holds one bit per surface format, at the position given by the enum value.
  return caps.bIsSupported && (caps.nOutputFormatMask & (1 << cudaVideoSurfaceFormat_NV12)) != 0;
}

NVViewerDecoder::NVViewerDecoder(LUID adapter, Consumer consumer)
    : driver_(adapter), consumer_(std::move(consumer)) {
  // An empty function would otherwise not show until the first picture, inside a driver callback.
  require(consumer_ != nullptr, "Missing decoded frame consumer");
  createParser();
}

CUVIDDECODECAPS NVViewerDecoder::queryCaps(cudaVideoCodec codec, unsigned bitDepthMinus8) const {
  driver_.checkOwner();
  // The caller fills in the three fields that pose the question, and the driver writes its answer
  // into the same structure.
  CUVIDDECODECAPS caps{.eCodecType = codec,
                       .eChromaFormat = cudaVideoChromaFormat_420,
                       .nBitDepthMinus8 = bitDepthMinus8};
  check_nvidia_result(getCaps_(&caps), "Query NVIDIA hardware decode");
  return caps;
}

bool NVViewerDecoder::configure(ByteSpan record) {
  driver_.checkOwner();
  ParameterSets sets(record, VideoCodec::hevc);
  if (sets == parameterSets_) return false;
  // Resets before storing the new sets. If the reset throws, the old sets remain and the same
  // record is tried again on the next call.
  reset();
  parameterSets_ = std::move(sets);
  return true;
}

// The old parser goes first because createParser overwrites its handle. Clearing sequence_ lifts
// an earlier failure. As decode takes nothing before the first configure, which resets, the first
// frames carry generation 1 and never 0.
void NVViewerDecoder::reset() {
  driver_.checkOwner();
  release();
  sequence_ = {};
  ++resetCount_;
  createParser();
}

bool NVViewerDecoder::decode(ByteSpan unit, double timestamp) {
  driver_.checkOwner();
  // parser_ is null if an earlier reset could not create a new one.
  require(!sequence_.failed && parser_, "HEVC decoder needs a new generation");
  if (parameterSets_.units.empty()) return false;
  require(is_valid_video_timestamp(timestamp), "Invalid HEVC timestamp");
  const auto input = decoder_input(unit, parameterSets_, VideoCodec::hevc, sequence_.started);
  if (!input) return false;

  // The end-of-picture flag tells the parser that the unit is complete, so it need not wait for
  // the next one to find the boundary.
  CUVIDSOURCEDATAPACKET packet{.flags = CUVID_PKT_ENDOFPICTURE | CUVID_PKT_TIMESTAMP,
                               .payload_size = static_cast<tcu_ulong>(input->bytes.size()),
                               .payload = input->bytes.data(),
                               .timestamp = decoder_ticks(timestamp)};
  const CUresult result = parse_(parser_, &packet);
  // Comes before the parser's result, because the stored exception says what went wrong. guarded
  // has already set failed, so later units are refused.
  if (sequence_.callbackError) std::rethrow_exception(sequence_.callbackError);
  // Overwriting the flag loses nothing here: a callback that sets it also stores an exception, and
  // that case has left above.
  sequence_.failed = result != CUDA_SUCCESS;
  check_nvidia_result(result, "Parse HEVC picture");
  sequence_.started = true;
  return true;
}

// The clock rate matches the ticks that decode puts in the packets, and a display delay of 0 asks
// for pictures without holding them back. The parser keeps this as its user data, so the object
// must stay at its address while the parser lives.
void NVViewerDecoder::createParser() {
  // The sequence callback's result takes the place of the number of surfaces.
  CUVIDPARSERPARAMS parameters{.CodecType = cudaVideoCodec_HEVC,
                               .ulMaxNumDecodeSurfaces = 1,
                               .ulClockRate = kDecoderTicksPerSecond,
                               .ulErrorThreshold = 0,
                               .ulMaxDisplayDelay = 0,
                               .pUserData = this,
                               .pfnSequenceCallback = sequenceCallback,
                               .pfnDecodePicture = decodeCallback,
                               .pfnDisplayPicture = displayCallback};
  check_nvidia_result(newParser_(&parser_, &parameters), "Create HEVC stream parser");
}

int NVViewerDecoder::createDecoder(const CUVIDEOFORMAT& format) {
  const CUVIDDECODECAPS caps = queryCaps(cudaVideoCodec_HEVC, 0);
  require(is_main_profile(format) && can_decode_to_nv12(caps), "Unsupported hardware HEVC format");
  const PixelSize coded{format.coded_width, format.coded_height};
  const auto [left, top, right, bottom] = format.display_area;
  require(fits_hardware(coded, caps) && is_valid_span(left, right, coded.width) &&
              is_valid_span(top, bottom, coded.height),
          "Unsupported HEVC picture geometry");
  const PixelSize visible{static_cast<std::uint32_t>(right - left),
                          static_cast<std::uint32_t>(bottom - top)};
  // The parser can report a sequence again in mid-stream. With unchanged geometry the existing
  // decoder stays, along with its reference pictures; a new size has to come with a reset.
  if (decoder_) {
    require(coded == sequence_.codedSize && visible == sequence_.visibleSize,
            "HEVC geometry changed without video generation reset");
    return sequence_.surfaces;
  }

  // A stream that needs 1 surface gets 2, one that needs 6 gets 6, and one that needs 25 fails the
  // next check.
  const int surfaces = std::max<int>(format.min_num_decode_surfaces, kMinDecodeSurfaces);
  require(surfaces <= kMaxDecodeSurfaces, "HEVC reference surface bound exceeded");
  // The target size equals the extent of the display area, so the hardware crops without scaling:
  // rows 0 to 1080 of 1088 coded rows become 1080 output rows.
  CUVIDDECODECREATEINFO info{
      .ulWidth = coded.width,
      .ulHeight = coded.height,
      .ulNumDecodeSurfaces = static_cast<tcu_ulong>(surfaces),
      .CodecType = cudaVideoCodec_HEVC,
      .ChromaFormat = cudaVideoChromaFormat_420,
      .ulCreationFlags = cudaVideoCreate_PreferCUVID,
      .ulMaxWidth = coded.width,
      .ulMaxHeight = coded.height,
      .display_area = {static_cast<short>(left), static_cast<short>(top), static_cast<short>(right),
                       static_cast<short>(bottom)},
      .OutputFormat = cudaVideoSurfaceFormat_NV12,
      .DeinterlaceMode = cudaVideoDeinterlaceMode_Weave,
      .ulTargetWidth = visible.width,
      .ulTargetHeight = visible.height,
      .ulNumOutputSurfaces = kOutputSurfaces};
  check_nvidia_result(newDecoder_(&decoder_, &info), "Create hardware HEVC decoder");

  const auto& signal = format.video_signal_description;
  // Recorded only once the decoder exists. display reads the size and colour from here, and later
  // sequence callbacks compare against it.
  sequence_.visibleSize = visible;
  sequence_.codedSize = coded;
  sequence_.surfaces = surfaces;
  sequence_.colour = {.fullRange = signal.video_full_range_flag != 0,
                      .matrix = static_cast<ColourMatrix>(signal.matrix_coefficients)};
  return surfaces;
}

void NVViewerDecoder::display(const CUVIDPARSERDISPINFO& picture) {
  // A negative repeat_first_field is how the parser marks a field without its partner.
  CUVIDPROCPARAMS processing{.progressive_frame = picture.progressive_frame,
                             .top_field_first = picture.top_field_first,
                             .unpaired_field = picture.repeat_first_field < 0};
  NVDecodedFrame frame{.size = sequence_.visibleSize,
                       .timestamp = picture.timestamp,
                       .generation = resetCount_,
                       .colour = sequence_.colour};
  check_nvidia_result(
      mapFrame_(decoder_, picture.picture_index, &frame.pointer, &frame.pitch, &processing),
      "Map decoded HEVC surface");
  // A mapped surface occupies one of the kOutputSurfaces until it is unmapped, so it has to be
  // given back even if the check or the consumer throws.
  ScopeExit unmapOnError([&] { unmapFrame_(decoder_, frame.pointer); });
  require(frame.pointer != 0 && frame.pitch >= frame.size.width, "Invalid decoded HEVC surface");
  consumer_(frame);
  // Dismissed first so that the surface is not unmapped twice. The explicit call also checks the
  // result, which the guard ignores.
  unmapOnError.dismiss();
  check_nvidia_result(unmapFrame_(decoder_, frame.pointer), "Release decoded HEVC surface");
}

void NVViewerDecoder::release() {
  // The parser goes before the decoder its callbacks use. Each handle is nulled as it is passed
  // on, so a second release does nothing.
  if (parser_) endParser_(std::exchange(parser_, nullptr));
  if (decoder_) endDecoder_(std::exchange(decoder_, nullptr));
}

// An exception must not unwind through the driver, so it waits for `decode` to throw it again.
template <typename Function>
int NVViewerDecoder::guarded(Function function) noexcept {
  // The parser may go on calling after a failure. Returning at once keeps the first exception from
  // being replaced by a later one.
  if (sequence_.failed) return 0;
  try {
    return function();
  } catch (...) {
    sequence_.callbackError = std::current_exception();
    sequence_.failed = true;
    return 0;
  }
}

int NVViewerDecoder::guardedSequence(const CUVIDEOFORMAT& format) {
  return guarded([&] { return createDecoder(format); });
}

int NVViewerDecoder::guardedDecode(CUVIDPICPARAMS* picture) {
  return guarded([&] {
    // A picture can be decoded only after a sequence callback has created the decoder.
    require(decoder_ != nullptr, "HEVC decoder not configured");
    check_nvidia_result(decodePicture_(decoder_, picture), "Decode HEVC picture");
    return 1;
  });
}

int NVViewerDecoder::guardedDisplay(const CUVIDPARSERDISPINFO* picture) {
  return guarded([&] {
    // Null marks the end of the stream.
    if (picture) display(*picture);
    return 1;
  });
}

int NVViewerDecoder::sequenceCallback(void* self, CUVIDEOFORMAT* format) {
  // self is the pUserData pointer given to createParser.
  return static_cast<NVViewerDecoder*>(self)->guardedSequence(*format);
}

int NVViewerDecoder::decodeCallback(void* self, CUVIDPICPARAMS* picture) {
  return static_cast<NVViewerDecoder*>(self)->guardedDecode(picture);
}

int NVViewerDecoder::displayCallback(void* self, CUVIDPARSERDISPINFO* picture) {
  return static_cast<NVViewerDecoder*>(self)->guardedDisplay(picture);
}

}  // namespace pelmar
