// nvcuda.dll and nvcuvid.dll: an HEVC parser and decoder, and copies into Direct3D textures.
// Setting "nvidia-decoder": "missing" (no libraries), "unsupported" (no HEVC) or "elsewhere" (no
// CUDA device on the PC's adapter). Faults "nvidia-parse", "nvidia-decode" and "nvidia-copy".
// Events "decoder": one was created; "nvidia-context-destroyed".
#include <windows.h>

#include <ffnvcodec/dynlink_cuda.h>
// Depends on the header above, which it does not include.
#include <ffnvcodec/dynlink_nvcuvid.h>

#include <cstring>
#include <list>

#include "rig/windows/stand_in/graphics/decoder_link.h"
#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// Plays the CUDA and NVDEC libraries for a program that loads them at run time. A thread creates a
// context, and in it parsers, decoders and registered textures, whose handles are addresses of
// list entries. Parsing a packet decodes it, then calls the program back for the sequence, the
// decoding and the display. The program's decode call moves the picture into a decoder's surface,
// mapping lays it out as a frame, and copy_2d writes the planes from there into textures. Calls
// out of order, or on a thread without the context, are refused.
constexpr CUresult kInvalid = static_cast<CUresult>(1);
// A mapped frame's pitch is the next multiple above the width, even if the width is a multiple
// itself: 1920 gives 2048 and 1024 gives 1536. Rows thus have padding at any width.
constexpr unsigned kPitchAlignment = 512;
// The least that announce_sequence asks of the program and accepts from it.
constexpr int kDecodeSurfaces = 4;
// Where a mapped frame seems to lie: not an address that the program could read by itself.
constexpr CUdeviceptr kFrameAddress = CUdeviceptr{1} << 60;
// The first is another card, so that a program has to compare.
constexpr int kDevices = 2;

// The format is the one last announced, empty before the first picture. The number of surfaces is
// what the program agreed to then, and nextSurface counts on through them in a circle.
struct Parser {
  CUVIDPARSERPARAMS parameters;
  std::optional<DecoderLink> link;
  std::optional<DecodedPicture::Format> format;
  int surfaces = 0;
  int nextSurface = 0;
};

// Decoded pictures wait here under their surface index until a later one takes the same index. An
// empty output means that no frame is mapped.
struct Decoder {
  CUVIDDECODECREATEINFO info;
  std::map<int, DecodedPicture> surfaces;
  // The frame that is mapped, if any.
  pelmar::Bytes output;
};

struct Resource {
  ComPtr<ID3D11Texture2D> texture;
  bool mapped = false;
};

// Every handle belongs to a context, and works only on the thread where that is current.
struct Context {
  // Lists, because a handle is the address of its entry: entries must not move when others come or
  // go.
  std::list<Parser> parsers;
  std::list<Decoder> decoders;
  std::list<Resource> resources;
  // What the parser is handing to its callback.
  std::optional<DecodedPicture> parsed;
};

// Shared by all threads, unlike the current context, since cuInit counts for the whole process.
std::atomic<bool> initialized = false;
thread_local Context* current = nullptr;

template <typename Object>
Object* find(std::list<Object> Context::* list, const void* handle) {
  // The handle is only compared, never followed, so one that is already destroyed is refused
  // without reading freed memory.
  if (current) {
    for (Object& object : current->*list) {
      if (&object == handle) return &object;
    }
  }
  return refuse(nullptr, "A CUDA handle that is gone, or whose context is not current");
}

template <typename Object>
CUresult destroy(std::list<Object> Context::* list, const void* handle) {
  // Looked up first, so that a handle that is gone is reported and not silently passed over.
  if (!find(list, handle)) return kInvalid;
  (current->*list).remove_if([&](const Object& object) { return &object == handle; });
  return CUDA_SUCCESS;
}

CUresult without_context() { return refuse(kInvalid, "A CUDA call without a current context"); }

CUresult initialize(unsigned flags) {
  if (flags != 0) return refuse(kInvalid, "cuInit with flags");
  initialized = true;
  return CUDA_SUCCESS;
}

CUresult count_devices(int* count) {
  // With "elsewhere" only index 0 is counted, the card that is not the PC's adapter.
  if (!initialized) return refuse(kInvalid, "A CUDA call before cuInit");
  *count = setting("nvidia-decoder") == "elsewhere" ? 1 : kDevices;
  return CUDA_SUCCESS;
}

CUresult get_device(CUdevice* device, int index) {
  if (index < 0 || index >= kDevices) return refuse(kInvalid, "A CUDA device that is not there");
  *device = index;
  return CUDA_SUCCESS;
}

// The PC's one adapter, asked once: a driver just knows it, and a DXGI factory takes Wine 150 ms
// or more.
LUID adapter_luid() {
  // A static local is initialized once even if several threads arrive together, and later calls
  // just read it.
  static const LUID found = [] {
    ComPtr<IDXGIFactory1> factory;
    WINE_FUNCTION("dxgi.dll", CreateDXGIFactory1)(IID_PPV_ARGS(&factory));
    ComPtr<IDXGIAdapter> adapter;
    factory->EnumAdapters(0, &adapter);
    DXGI_ADAPTER_DESC description{};
    adapter->GetDesc(&description);
    return description.AdapterLuid;
  }();
  return found;
}

CUresult get_luid(char* luid, unsigned* nodeMask, CUdevice device) {
  LUID answer = adapter_luid();
  // Device 1 gets the adapter's own LUID, since 2 - 1 - 1 is 0. Device 0 gets one whose high part
  // is greater by 1, so that it matches no adapter by mistake.
  answer.HighPart += kDevices - 1 - device;
  // The eight bytes are a binary value without a terminator, to be compared as memory.
  std::memcpy(luid, &answer, sizeof(LUID));
  *nodeMask = 1;
  return CUDA_SUCCESS;
}

CUresult create_context(CUcontext* context, unsigned, CUdevice device) {
  // Creating makes the context current on this thread, and each thread can have one. Only the last
  // device, the one on the PC's adapter, accepts it.
  if (device != kDevices - 1 || current) {
    return refuse(kInvalid, "A CUDA context on the other card, or a second one on a thread");
  }
  current = new Context;
  *context = reinterpret_cast<CUcontext>(current);
  return CUDA_SUCCESS;
}

CUresult destroy_context(CUcontext context) {
  if (!current || context != reinterpret_cast<CUcontext>(current)) return without_context();
  // What is left over is reported, but the context goes all the same and takes its lists with it.
  if (!current->parsers.empty() || !current->decoders.empty() || !current->resources.empty()) {
    report_violation("A CUDA context destroyed before its parsers, decoders and resources");
  }
  // The current context is cleared before the deletion, so later calls on this thread find none.
  delete std::exchange(current, nullptr);
  report("nvidia-context-destroyed");
  return CUDA_SUCCESS;
}

CUresult get_caps(CUVIDDECODECAPS* caps) {
  if (!current) return without_context();
  // The program fills in the codec and the chroma format and reads the answer from the same
  // structure. The bit depth is not looked at.
  caps->bIsSupported = caps->eCodecType == cudaVideoCodec_HEVC &&
                       caps->eChromaFormat == cudaVideoChromaFormat_420 &&
                       setting("nvidia-decoder") != "unsupported";
  // An unsupported format is an answer and not an error: the call succeeds, and the limits stay
  // untouched.
  if (!caps->bIsSupported) return CUDA_SUCCESS;
  caps->nOutputFormatMask = 1 << cudaVideoSurfaceFormat_NV12;
  caps->nMinWidth = caps->nMinHeight = 144;
  caps->nMaxWidth = caps->nMaxHeight = 8192;
  // Macroblocks have 16x16 = 256 pixels, so the limit is 262144.
  caps->nMaxMBCount = 8192 * 8192 / 256;
  return CUDA_SUCCESS;
}

CUresult create_parser(CUvideoparser* parser, CUVIDPARSERPARAMS* parameters) {
  if (!current) return without_context();
  // Without display delay a picture is shown in the same call that parses it, and parse relies on
  // that.
  if (parameters->CodecType != cudaVideoCodec_HEVC || parameters->ulMaxDisplayDelay != 0) {
    return refuse(kInvalid, "The rig parses only HEVC, without display delay");
  }
  *parser = &current->parsers.emplace_back(*parameters);
  return CUDA_SUCCESS;
}

// Tells the program of a new stream format and takes its answer. False makes parse fail, either
// because the program declined or because it has too few surfaces.
bool announce_sequence(Parser& parser, const DecodedPicture::Format& format) {
  CUVIDEOFORMAT sequence{.codec = cudaVideoCodec_HEVC,
                         .progressive_sequence = 1,
                         .min_num_decode_surfaces = kDecodeSurfaces,
                         .coded_width = format.codedWidth,
                         .coded_height = format.codedHeight,
                         .chroma_format = cudaVideoChromaFormat_420};
  // Stored as the excess over 8 bits, so 10 bits give 2.
  sequence.bit_depth_luma_minus8 = sequence.bit_depth_chroma_minus8 = format.bitDepth - 8;
  // The coded size can exceed the shown one, as with 1920x1088 for 1080 lines. Left and top stay
  // 0, so right and bottom are the shown width and height.
  sequence.display_area.right = static_cast<int>(format.width);
  sequence.display_area.bottom = static_cast<int>(format.height);
  sequence.video_signal_description.video_full_range_flag = format.fullRange;
  sequence.video_signal_description.matrix_coefficients = format.matrix;
  // As NVIDIA's parser defines it, 0 is a failure, 1 keeps the number of surfaces from the
  // parser's parameters, and more replaces it. With 1 in the parameters and an answer of 8 there
  // are 8 surfaces.
  const int answer = parser.parameters.pfnSequenceCallback(parser.parameters.pUserData, &sequence);
  if (answer == 0) return false;
  parser.surfaces =
      answer > 1 ? answer : static_cast<int>(parser.parameters.ulMaxNumDecodeSurfaces);
  // Not reached when the program answers 0, so the next picture announces the format again.
  parser.format = format;
  if (parser.surfaces < kDecodeSurfaces) return refuse(false, "Too few surfaces for the stream");
  return true;
}

CUresult parse(CUvideoparser handle, CUVIDSOURCEDATAPACKET* packet) {
  Parser* const parser = find(&Context::parsers, handle);
  if (!parser) return kInvalid;
  // Without this flag the parser would have to wait for the next packet to know where the picture
  // ends.
  if ((packet->flags & CUVID_PKT_ENDOFPICTURE) == 0) {
    return refuse(kInvalid, "The rig parses only whole pictures");
  }
  // The fault comes before the link sees the packet, so the data is dropped whole.
  if (take_fault("nvidia-parse")) return CUDA_ERROR_UNKNOWN;
  if (!parser->link) parser->link.emplace(true);
  // The decoding happens here already. The picture waits in the context until the program's
  // callback calls decode_picture, which takes it from there.
  current->parsed = parser->link->decode({packet->payload, packet->payload_size});
  // A packet that yields no picture is a success without callbacks.
  if (!current->parsed) return CUDA_SUCCESS;
  const auto format = current->parsed->format;
  // An empty format differs from any other, so the first picture announces the sequence just as a
  // later change does.
  if (format != parser->format && !announce_sequence(*parser, format)) return CUDA_ERROR_UNKNOWN;

  // With 4 surfaces the indices run 0, 1, 2, 3, 0. The program has to be done with a picture
  // before its index returns.
  CUVIDPICPARAMS picture{.CurrPicIdx = parser->nextSurface++ % parser->surfaces};
  CUVIDPARSERDISPINFO display{
      .picture_index = picture.CurrPicIdx, .progressive_frame = 1, .timestamp = packet->timestamp};
  const CUVIDPARSERPARAMS& to = parser->parameters;
  // Both callbacks run on this thread, before parse returns, with the context still current. The
  // display comes second, because the program may map the picture there, and not at all if
  // decoding fails.
  const bool shown =
      to.pfnDecodePicture(to.pUserData, &picture) && to.pfnDisplayPicture(to.pUserData, &display);
  return shown ? CUDA_SUCCESS : CUDA_ERROR_UNKNOWN;
}

CUresult create_decoder(CUvideodecoder* decoder, CUVIDDECODECREATEINFO* info) {
  if (!current) return without_context();
  // The maximum size may exceed the present one but not fall below it.
  if (info->CodecType != cudaVideoCodec_HEVC || info->ChromaFormat != cudaVideoChromaFormat_420 ||
      info->OutputFormat != cudaVideoSurfaceFormat_NV12 || info->ulNumOutputSurfaces == 0 ||
      info->ulMaxWidth < info->ulWidth || info->ulMaxHeight < info->ulHeight) {
    return refuse(kInvalid, "An NVIDIA decoder of the wrong format or size");
  }
  report("decoder", {{"interface", "nvidia"}, {"codec", "hevc"}});
  *decoder = &current->decoders.emplace_back(*info);
  return CUDA_SUCCESS;
}

bool fits(const CUVIDDECODECREATEINFO& info, const DecodedPicture::Format& format) {
  // The decoder must describe the stream exactly: the coded size, the shown area from the corner,
  // an output without scaling, and the bit depth. For 1920x1088 coded and 1080 lines shown, the
  // area ends at 1920 and 1080, and so does the target.
  const auto [left, top, right, bottom] = info.display_area;
  return info.ulWidth == format.codedWidth && info.ulHeight == format.codedHeight && left == 0 &&
         top == 0 && right == static_cast<int>(format.width) &&
         bottom == static_cast<int>(format.height) && info.ulTargetWidth == format.width &&
         info.ulTargetHeight == format.height && info.bitDepthMinus8 == format.bitDepth - 8;
}

CUresult decode_picture(CUvideodecoder handle, CUVIDPICPARAMS* picture) {
  Decoder* const decoder = find(&Context::decoders, handle);
  if (!decoder) return kInvalid;
  // Nothing is parsed outside a parser's turn, or once the picture has been taken, so decoding one
  // picture twice is refused. The index has to lie below the number of surfaces that the decoder
  // was created with.
  if (!current->parsed || !fits(decoder->info, current->parsed->format) ||
      picture->CurrPicIdx >= static_cast<int>(decoder->info.ulNumDecodeSurfaces)) {
    return refuse(kInvalid, "A picture that does not fit its NVIDIA decoder");
  }
  if (take_fault("nvidia-decode")) return CUDA_ERROR_UNKNOWN;
  // Moves the picture out of the context and over whatever that surface held before.
  decoder->surfaces[picture->CurrPicIdx] = *std::exchange(current->parsed, std::nullopt);
  return CUDA_SUCCESS;
}

CUresult map_frame(CUvideodecoder handle, int index, CUdeviceptr* pointer, unsigned* pitch,
                   CUVIDPROCPARAMS*) {
  Decoder* const decoder = find(&Context::decoders, handle);
  // A decoder maps one frame at a time, so unmap_frame must come before the next.
  if (!decoder || !decoder->surfaces.contains(index) || !decoder->output.empty()) {
    return refuse(kInvalid, "A frame mapped before it was decoded, or while another is mapped");
  }
  const DecodedPicture& picture = decoder->surfaces.at(index);
  *pitch = (picture.format.width / kPitchAlignment + 1) * kPitchAlignment;
  // NV12 takes one and a half times the rows: 1920x1080 at a pitch of 2048 needs 2048 * 1620 =
  // 3317760 bytes.
  decoder->output.resize(std::size_t{*pitch} * picture.format.height * 3 / 2);
  picture.copyTo(decoder->output.data(), *pitch, picture.format.height);
  *pointer = kFrameAddress;
  return CUDA_SUCCESS;
}

CUresult unmap_frame(CUvideodecoder handle, CUdeviceptr) {
  Decoder* const decoder = find(&Context::decoders, handle);
  if (!decoder || decoder->output.empty()) return refuse(kInvalid, "A frame that is not mapped");
  // Empties the buffer, which is what marks the frame as unmapped. The address is not needed, as
  // there is one frame at most.
  decoder->output.clear();
  return CUDA_SUCCESS;
}

CUresult destroy_parser(CUvideoparser handle) { return destroy(&Context::parsers, handle); }

CUresult destroy_decoder(CUvideodecoder handle) {
  const Decoder* const decoder = find(&Context::decoders, handle);
  // Reported as the program's mistake, yet the decoder is destroyed, and its frame with it.
  if (decoder && !decoder->output.empty()) report_violation("A frame that was left mapped");
  return destroy(&Context::decoders, handle);
}

CUresult register_resource(CUgraphicsResource* handle, void* object, unsigned) {
  if (!current) return without_context();
  ComPtr<ID3D11Texture2D> texture;
  static_cast<IUnknown*>(object)->QueryInterface(IID_PPV_ARGS(&texture));
  // A video surface is refused like anything that is not a 2D texture, so a program has to
  // register separate textures for luma and chroma. The entry then holds a reference to its
  // texture until it is unregistered.
  if (!texture || yuv_surface(texture.Get())) return refuse(kInvalid, "A resource CUDA cannot use");
  *handle = reinterpret_cast<CUgraphicsResource>(&current->resources.emplace_back(texture));
  return CUDA_SUCCESS;
}

CUresult unregister_resource(CUgraphicsResource handle) {
  const Resource* const resource = find(&Context::resources, handle);
  if (resource && resource->mapped) report_violation("A graphics resource that was left mapped");
  return destroy(&Context::resources, handle);
}

// One body for mapping and unmapping. The exchange sets the new state and gives the old; if they
// are equal, the call was a repetition. It stops at the first bad handle, and those before it keep
// their new state.
template <bool mapped>
CUresult set_mapped(unsigned count, CUgraphicsResource* handles, CUstream) {
  for (const CUgraphicsResource handle : std::span(handles, count)) {
    Resource* const resource = find(&Context::resources, handle);
    if (!resource || std::exchange(resource->mapped, mapped) == mapped) {
      return refuse(kInvalid, "A graphics resource mapped or unmapped twice");
    }
  }
  return CUDA_SUCCESS;
}

CUresult get_array(CUarray* array, CUgraphicsResource handle, unsigned slice, unsigned level) {
  const Resource* const resource = find(&Context::resources, handle);
  // Only the first slice and level exist. The array handed out is the resource's own handle, by
  // which copy_2d finds the texture again.
  if (!resource || !resource->mapped || slice != 0 || level != 0) {
    return refuse(kInvalid, "The array of a resource that is not mapped");
  }
  *array = reinterpret_cast<CUarray>(handle);
  return CUDA_SUCCESS;
}

CUresult copy_2d(const CUDA_MEMCPY2D* copy) {
  const Resource* const target = find(&Context::resources, copy->dstArray);
  if (!target || !target->mapped || current->decoders.empty() ||
      copy->srcMemoryType != CU_MEMORYTYPE_DEVICE || copy->dstMemoryType != CU_MEMORYTYPE_ARRAY) {
    return refuse(kInvalid, "The rig copies only from a mapped frame to a mapped array");
  }
  // The made-up address does not say whose frame it is, so the decoder created last is taken. If
  // it has no frame mapped, the size is 0 and the check below refuses.
  const pelmar::Bytes& frame = current->decoders.back().output;
  // Unsigned, so an address below the frame wraps to a huge offset and fails the check as well.
  const std::size_t offset = copy->srcDevice - kFrameAddress;
  const D3D11_TEXTURE2D_DESC texture = description_of(target->texture.Get());
  // The offset is checked first so that the subtraction cannot wrap. For 1080 lines at a pitch of
  // 2048, chroma starts at 2211840, and its 540 rows take 1105920 bytes, ending exactly at
  // 3317760. Its R8G8 texture is 960 wide, so a row has 1920 bytes.
  if (offset > frame.size() || copy->srcPitch * copy->Height > frame.size() - offset ||
      copy->srcPitch < copy->WidthInBytes || copy->Height != texture.Height ||
      copy->WidthInBytes != texture.Width * (texture.Format == DXGI_FORMAT_R8G8_UNORM ? 2 : 1)) {
    return refuse(kInvalid, "A copy from outside the frame, or that does not fill its texture");
  }
  // Comes after the checks, so that a wrong call is reported even when a fault is due.
  if (take_fault("nvidia-copy")) return CUDA_ERROR_UNKNOWN;
  write_texture(target->texture.Get(), &frame[offset], static_cast<UINT>(copy->srcPitch));
  return CUDA_SUCCESS;
}

// Any module will do for the two, since their functions are found by name alone.
decltype(LoadLibraryExW)* otherLoadLibrary;
HMODULE WINAPI load_library(const wchar_t* name, HANDLE file, DWORD flags) {
  // Compared without case, and against the bare name: a path goes to the ordinary loader.
  if (lstrcmpiW(name, L"nvcuda.dll") != 0 && lstrcmpiW(name, L"nvcuvid.dll") != 0) {
    return (otherLoadLibrary ? otherLoadLibrary : LoadLibraryExW)(name, file, flags);
  }
  // Just this flag alone will do. Other flags are reported, but the load goes on.
  if (flags != LOAD_LIBRARY_SEARCH_SYSTEM32) report_violation("A driver sought outside System32");
  // kernel32 is there in every process, so this succeeds on a PC without the driver, and the
  // program may free the handle as usual.
  if (setting("nvidia-decoder") != "missing") return LoadLibraryW(L"kernel32.dll");
  // The loader's own error for a missing DLL, for programs that ask why the load failed.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

void install() {
  // Names here must be spelled as the libraries export them, with suffixes such as _v2 and 64,
  // because the program's lookups are matched by name. The types from the ffnvcodec headers give
  // the signatures.
  otherLoadLibrary = replace_import("LoadLibraryExW", load_library);
  replace_import<tcuInit>("cuInit", initialize);
  replace_import<tcuDeviceGetCount>("cuDeviceGetCount", count_devices);
  replace_import<tcuDeviceGet>("cuDeviceGet", get_device);
  replace_import<tcuDeviceGetLuid>("cuDeviceGetLuid", get_luid);
  replace_import<tcuCtxCreate_v2>("cuCtxCreate_v2", create_context);
  replace_import<tcuCtxDestroy_v2>("cuCtxDestroy_v2", destroy_context);
  replace_import<tcuvidGetDecoderCaps>("cuvidGetDecoderCaps", get_caps);
  replace_import<tcuvidCreateVideoParser>("cuvidCreateVideoParser", create_parser);
  replace_import<tcuvidDestroyVideoParser>("cuvidDestroyVideoParser", destroy_parser);
  replace_import<tcuvidParseVideoData>("cuvidParseVideoData", parse);
  replace_import<tcuvidCreateDecoder>("cuvidCreateDecoder", create_decoder);
  replace_import<tcuvidDestroyDecoder>("cuvidDestroyDecoder", destroy_decoder);
  replace_import<tcuvidDecodePicture>("cuvidDecodePicture", decode_picture);
  replace_import<tcuvidMapVideoFrame64>("cuvidMapVideoFrame64", map_frame);
  replace_import<tcuvidUnmapVideoFrame64>("cuvidUnmapVideoFrame64", unmap_frame);
  replace_import<tcuGraphicsD3D11RegisterResource>("cuGraphicsD3D11RegisterResource",
                                                   register_resource);
  replace_import<tcuGraphicsUnregisterResource>("cuGraphicsUnregisterResource",
                                                unregister_resource);
  replace_import<tcuGraphicsMapResources>("cuGraphicsMapResources", set_mapped<true>);
  replace_import<tcuGraphicsUnmapResources>("cuGraphicsUnmapResources", set_mapped<false>);
  replace_import<tcuGraphicsSubResourceGetMappedArray>("cuGraphicsSubResourceGetMappedArray",
                                                       get_array);
  replace_import<tcuMemcpy2D_v2>("cuMemcpy2D_v2", copy_2d);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
