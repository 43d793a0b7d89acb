#pragma once

#include <exception>
#include <functional>

#include "decode/nvidia/nvidia_driver.h"
#include "decode/render/picture_geometry.h"
#include "decode/stream/parameter_sets.h"
#include "decode/viewer_decoder.h"

namespace pelmar {

// An NV12 picture in CUDA memory. Valid only during the consumer's call.
struct NVDecodedFrame {
  // The chroma plane follows the last row of luma.
  CUdeviceptr pointer = 0;
  unsigned pitch = 0;
  PixelSize size;
  // In units of 100 ns.
  std::int64_t timestamp = 0;
  std::uint64_t generation = 0;
  PictureColour colour;
};

bool can_decode_to_nv12(const CUVIDDECODECAPS& caps);

// Decodes 8-bit 4:2:0 HEVC on NVIDIA hardware. Only on the thread that made it.
class NVViewerDecoder final : public ViewerDecoder {
 public:
  using Consumer = std::function<void(const NVDecodedFrame&)>;

  NVViewerDecoder(LUID adapter, Consumer consumer);
  ~NVViewerDecoder() override { release(); }

  // For 4:2:0.
  CUVIDDECODECAPS queryCaps(cudaVideoCodec codec, unsigned bitDepthMinus8) const;
  const NvidiaDriver& driver() const { return driver_; }

  bool configure(ByteSpan record) override;
  void reset() override;
  // After a failure it refuses every unit until it is reset.
  bool decode(ByteSpan unit, double timestamp) override;

 private:
  // Since the last reset.
  struct Sequence {
    PixelSize visibleSize;
    PixelSize codedSize;
    int surfaces = 0;
    PictureColour colour;
    bool started = false;
    bool failed = false;
    std::exception_ptr callbackError;
  };

  void createParser();
  int createDecoder(const CUVIDEOFORMAT& format);
  void display(const CUVIDPARSERDISPINFO& picture);
  void release();

  // The parser calls these from within `decode`. A result of 0 stops it.
  static int CUDAAPI sequenceCallback(void* self, CUVIDEOFORMAT* format);
  static int CUDAAPI decodeCallback(void* self, CUVIDPICPARAMS* picture);
  static int CUDAAPI displayCallback(void* self, CUVIDPARSERDISPINFO* picture);
  int guardedSequence(const CUVIDEOFORMAT& format);
  int guardedDecode(CUVIDPICPARAMS* picture);
  int guardedDisplay(const CUVIDPARSERDISPINFO* picture);

  template <typename Function>
  int guarded(Function function) noexcept;

  NvidiaDriver driver_;
  NvidiaFunction<tcuvidGetDecoderCaps> getCaps_{driver_.cuvid(), "cuvidGetDecoderCaps"};
  NvidiaFunction<tcuvidCreateVideoParser> newParser_{driver_.cuvid(), "cuvidCreateVideoParser"};
  NvidiaFunction<tcuvidDestroyVideoParser> endParser_{driver_.cuvid(), "cuvidDestroyVideoParser"};
  NvidiaFunction<tcuvidParseVideoData> parse_{driver_.cuvid(), "cuvidParseVideoData"};
  NvidiaFunction<tcuvidCreateDecoder> newDecoder_{driver_.cuvid(), "cuvidCreateDecoder"};
  NvidiaFunction<tcuvidDestroyDecoder> endDecoder_{driver_.cuvid(), "cuvidDestroyDecoder"};
  NvidiaFunction<tcuvidDecodePicture> decodePicture_{driver_.cuvid(), "cuvidDecodePicture"};
  NvidiaFunction<tcuvidMapVideoFrame64> mapFrame_{driver_.cuvid(), "cuvidMapVideoFrame64"};
  NvidiaFunction<tcuvidUnmapVideoFrame64> unmapFrame_{driver_.cuvid(), "cuvidUnmapVideoFrame64"};
  Consumer consumer_;
  CUvideoparser parser_ = nullptr;
  CUvideodecoder decoder_ = nullptr;
  Sequence sequence_;
  std::uint64_t resetCount_ = 0;
  ParameterSets parameterSets_;
};

}  // namespace pelmar
