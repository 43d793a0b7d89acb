// The Direct3D 11 video processor, from RGB textures to NV12, P010 and AYUV, on the CPU.
// Setting "video-processor-formats": which of those names it can write. Fault "video-processor".
#include <windows.h>

#include <d3d11_1.h>

#include <optional>

#include "rig/windows/stand_in/graphics/colour_conversion.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/sparse_object.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

using Matrix = ColourConversion::Matrix;

// CheckVideoProcessorFormat and create_input_view share this test, so what the enumerator reports
// as input is what a view accepts.
bool can_read(DXGI_FORMAT format) {
  return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_R10G10B10A2_UNORM;
}

// Reads the setting at each call. With only "NV12" listed, P010 gets no output flag from the
// enumerator, and create_output_view fails for it.
bool can_write(DXGI_FORMAT format) {
  const char* name = format == DXGI_FORMAT_NV12   ? "NV12"
                     : format == DXGI_FORMAT_P010 ? "P010"
                     : format == DXGI_FORMAT_AYUV ? "AYUV"
                                                  : "";
  const Json formats = setting("video-processor-formats", {"NV12", "P010", "AYUV"});
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

// Common base of the enumerator, the processor and the views. It answers GetDevice from the
// reference it holds, and stores no private data: those calls return E_NOTIMPL.
template <typename Interface>
class DeviceChild : public ComObject<Interface> {
 public:
  explicit DeviceChild(ComPtr<ID3D11Device> owner) : device(std::move(owner)) {}

  void WINAPI GetDevice(ID3D11Device** result) override { hand_out(device, result); }
  HRESULT WINAPI GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }

  // Keeps the device alive as long as the child. The view creators compare it by address to refuse
  // a resource of another device, and blt asks whether it is lost.
  const ComPtr<ID3D11Device> device;
};

// Carries the content description from create_enumerator to create_processor, and answers format
// queries from can_read and can_write.
struct Enumerator : DeviceChild<ID3D11VideoProcessorEnumerator1> {
  using DeviceChild::DeviceChild;

  // ID3D11VideoProcessorEnumerator1 derives from this interface, so the same object can stand for
  // both.
  bool isBaseOfFirst(REFIID id) const override {
    return id == __uuidof(ID3D11VideoProcessorEnumerator);
  }
  HRESULT WINAPI GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* out) override {
    *out = content;
    return S_OK;
  }
  // An unsupported format still returns S_OK, with flags of 0; a caller has to look at the flags
  // and not at the result.
  HRESULT WINAPI CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) override {
    *flags = (can_read(format) ? D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT : 0) |
             (can_write(format) ? D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT : 0);
    return S_OK;
  }
  // The colour spaces play no part in this answer. They are judged later, by the setters and by
  // blt.
  HRESULT WINAPI CheckVideoProcessorFormatConversion(DXGI_FORMAT from, DXGI_COLOR_SPACE_TYPE,
                                                     DXGI_FORMAT to, DXGI_COLOR_SPACE_TYPE,
                                                     BOOL* supported) override {
    *supported = can_read(from) && can_write(to);
    return S_OK;
  }
  HRESULT WINAPI GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS*) override { return E_NOTIMPL; }
  HRESULT WINAPI
  GetVideoProcessorRateConversionCaps(UINT, D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetVideoProcessorCustomRate(UINT, UINT,
                                             D3D11_VIDEO_PROCESSOR_CUSTOM_RATE*) override {
    return E_NOTIMPL;
  }
  HRESULT WINAPI GetVideoProcessorFilterRange(D3D11_VIDEO_PROCESSOR_FILTER,
                                              D3D11_VIDEO_PROCESSOR_FILTER_RANGE*) override {
    return E_NOTIMPL;
  }

  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
};

// Holds what the context's setters choose until blt reads it. The state belongs to the processor
// and not to the context, so it is the same through whichever video context a program uses.
struct Processor : DeviceChild<ID3D11VideoProcessor> {
  using DeviceChild::DeviceChild;

  void WINAPI GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* out) override { *out = content; }
  void WINAPI GetRateConversionCaps(D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* out) override {
    *out = {};
  }

  // Only reported back by GetContentDesc: blt takes its sizes from the textures.
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  // Empty means the whole input. The two rectangles below may be empty or equal to the whole
  // output; blt refuses other values.
  std::optional<RECT> sourceRect;
  std::optional<RECT> destinationRect;
  std::optional<RECT> targetRect;
  ColourConversion conversion;
  // Whether input and output use the PQ curve (SMPTE ST 2084). The two must agree when blt runs,
  // as the conversion leaves the transfer function alone.
  bool pqInput = false;
  bool pqOutput = false;
};

// Takes its device from the viewed resource, and holds a reference so that the resource outlives
// the program's own pointer to it. The description is a copy, so GetDesc returns what was asked
// for at creation.
template <typename Interface, typename Description>
struct View : DeviceChild<Interface> {
  View(ID3D11Resource* viewed, const Description& wanted)
      : DeviceChild<Interface>(device_of(viewed)), resource(viewed), description(wanted) {}

  void WINAPI GetResource(ID3D11Resource** result) override { hand_out(resource, result); }
  void WINAPI GetDesc(Description* result) override { *result = description; }

  const ComPtr<ID3D11Resource> resource;
  const Description description;
};

using InputView = View<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using OutputView = View<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;

// A zero in one of the four sizes is refused; the frame rates are not looked at. The device is
// reached by QueryInterface, since the video device is another interface of it.
HRESULT WINAPI create_enumerator(ID3D11VideoDevice* videoDevice,
                                 const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* content,
                                 ID3D11VideoProcessorEnumerator** result) {
  if (!content->InputWidth || !content->InputHeight || !content->OutputWidth ||
      !content->OutputHeight) {
    return refuse(E_INVALIDARG, "A video processor for an empty picture");
  }
  ComPtr<ID3D11Device> device;
  videoDevice->QueryInterface(IID_PPV_ARGS(&device));
  const auto enumerator = make<Enumerator>(device);
  enumerator->content = *content;
  return hand_out(enumerator, result);
}

// The parameter is declared as the rig's own Enumerator, which holds because create_enumerator
// replaces Wine's method and so supplies these objects. Rate conversion 0 is the only one
// accepted.
HRESULT WINAPI create_processor(ID3D11VideoDevice*, Enumerator* enumerator, UINT rateConversion,
                                ID3D11VideoProcessor** result) {
  if (!enumerator || rateConversion != 0) return refuse(E_INVALIDARG, "An unknown video processor");
  const auto processor = make<Processor>(enumerator->device);
  processor->content = enumerator->content;
  return hand_out(processor, result);
}

HRESULT WINAPI create_input_view(ID3D11VideoDevice*, ID3D11Resource* resource,
                                 Enumerator* enumerator,
                                 const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* description,
                                 ID3D11VideoProcessorInputView** result) {
  constexpr UINT kAllowedBinds = D3D11_BIND_DECODER | D3D11_BIND_VIDEO_ENCODER |
                                 D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS;
  const D3D11_TEXTURE2D_DESC texture = description_of(resource);
  // A texture without bind flags passes. One with flags needs at least one of the allowed ones:
  // shader resource alone is refused, shader resource with render target is accepted.
  if (description->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || !can_read(texture.Format) ||
      texture.Usage != D3D11_USAGE_DEFAULT ||
      (texture.BindFlags != 0 && (texture.BindFlags & kAllowedBinds) == 0) ||
      device_of(resource).Get() != enumerator->device.Get()) {
    return refuse(E_INVALIDARG, "A video processor input of the wrong kind, binding or device");
  }
  return hand_out(make<InputView>(resource, *description), result);
}

HRESULT WINAPI create_output_view(ID3D11VideoDevice*, ID3D11Resource* resource,
                                  Enumerator* enumerator,
                                  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* description,
                                  ID3D11VideoProcessorOutputView** result) {
  const D3D11_TEXTURE2D_DESC texture = description_of(resource);
  if (description->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D ||
      (texture.BindFlags & D3D11_BIND_RENDER_TARGET) == 0 ||
      device_of(resource).Get() != enumerator->device.Get()) {
    return refuse(E_INVALIDARG, "A video processor output of the wrong kind, binding or device");
  }
  // A format that the setting leaves out fails with the bare code, not through `refuse` as the
  // misuses above do.
  if (!can_write(texture.Format)) return E_INVALIDARG;
  return hand_out(make<OutputView>(resource, *description), result);
}

RECT whole(const D3D11_TEXTURE2D_DESC& texture) {
  return {0, 0, static_cast<LONG>(texture.Width), static_cast<LONG>(texture.Height)};
}

// Converts one input picture into the whole output surface. The checks run from the call's own
// arguments, through device loss and the injected fault, to the processor's state, and nothing is
// written to the target before they have all passed.
HRESULT WINAPI blt(void*, Processor* processor, OutputView* output, UINT, UINT streamCount,
                   const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  if (streamCount != 1 || !streams->Enable || !streams->pInputSurface) {
    return refuse(E_INVALIDARG, "VideoProcessorBlt without exactly one enabled stream");
  }
  if (is_lost(processor->device.Get())) return DXGI_ERROR_DEVICE_REMOVED;
  // Asked only after the stream and device checks, so a malformed call or a lost device does not
  // reach the fault.
  if (take_fault("video-processor")) return E_FAIL;

  // The cast relies on the view having come from create_input_view.
  ID3D11Resource* const input = static_cast<InputView*>(streams->pInputSurface)->resource.Get();
  const D3D11_TEXTURE2D_DESC source = description_of(input);
  const auto target = yuv_surface(output->resource.Get());
  const RECT sourceBounds = whole(source);
  const RECT area = processor->sourceRect.value_or(sourceBounds);
  RECT inside{};
  // A rectangle lies inside when clipping leaves it unchanged. On a 1920x1080 input, a bottom of
  // 1088 is clipped to 1080, differs and is refused. IntersectRect returns false for an empty
  // result, so empty rectangles are refused too.
  if (!IntersectRect(&inside, &area, &sourceBounds) || !EqualRect(&inside, &area)) {
    return refuse(E_INVALIDARG, "A source rectangle outside the input");
  }
  const RECT targetBounds = whole(target->description);
  for (const auto& rect : {processor->destinationRect, processor->targetRect}) {
    if (rect && !EqualRect(&*rect, &targetBounds)) {
      return refuse(E_NOTIMPL, "The rig's video processor only fills the whole output");
    }
  }
  if (processor->pqInput != processor->pqOutput) {
    return refuse(E_NOTIMPL, "The rig's video processor does not change the transfer function");
  }
  convert_to_yuv(read_texture(input), source, area, processor->conversion, *target.Get());
  return S_OK;
}

// One body for two slots: the member pointer selects the rectangle to write. The stream index is
// ignored because blt takes a single stream. `rect` is read only when `enable` is set, so it may
// be null when disabling.
template <std::optional<RECT> Processor::* member>
void WINAPI set_stream_rect(void*, Processor* processor, UINT, BOOL enable, const RECT* rect) {
  processor->*member = enable ? std::optional(*rect) : std::nullopt;
}

// Separate from the template above because this method's signature has no stream index.
void WINAPI set_target_rect(void*, Processor* processor, BOOL enable, const RECT* rect) {
  processor->targetRect = enable ? std::optional(*rect) : std::nullopt;
}

// The older description cannot express PQ, so the flag is cleared, undoing an earlier
// set_output_colours1. A nominal range other than 0 to 255, the undefined one included, counts as
// not full.
void WINAPI set_output_colours(void*, Processor* processor,
                               const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) {
  processor->pqOutput = false;
  processor->conversion = {space->YCbCr_Matrix ? Matrix::bt709 : Matrix::bt601,
                           space->Nominal_Range == D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255};
}

// Overwrites the same state as set_output_colours, so the later call of the two wins. PQ with
// BT.2020 primaries selects that matrix; other spaces fall back to BT.709, and those other than
// the studio-range BT.709 one are also reported.
void WINAPI set_output_colours1(void*, Processor* processor, DXGI_COLOR_SPACE_TYPE space) {
  processor->pqOutput = space == DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_LEFT_P2020;
  processor->conversion = {processor->pqOutput ? Matrix::bt2020 : Matrix::bt709};
  if (!processor->pqOutput && space != DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709) {
    report_violation("An output colour space that the rig does not know");
  }
}

// An RGB_Range of 0 means full range, 0 to 255. Another value is reported, but the conversion
// itself is not changed by it.
void WINAPI set_stream_colours(void*, Processor* processor, UINT,
                               const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) {
  processor->pqInput = false;
  if (space->RGB_Range != 0) report_violation("A desktop picture declared as studio-range RGB");
}

// Only full-range PQ RGB sets the flag; other spaces count as not PQ, without a report.
void WINAPI set_stream_colours1(void*, Processor* processor, UINT, DXGI_COLOR_SPACE_TYPE space) {
  processor->pqInput = space == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
}

// Fills slots whose callers do pass arguments. That relies on a calling convention in which the
// caller clears them, as on x64.
void WINAPI without_effect() {}

// The object handed out as the video context. It has its own method table, filled by `fill`, and
// keeps the device context that it was queried from.
struct VideoContext : SparseObject<VideoContext> {
  static void fill(void* object);

  ComPtr<ID3D11DeviceContext> context;
};

// Forwards to the device context, so a program gets back from the video context to the interfaces
// of the real one. A query for a video interface passes through query_context again.
HRESULT WINAPI query_video_context(VideoContext* self, REFIID id, void** result) {
  return self->context->QueryInterface(id, result);
}

void VideoContext::fill(void* object) {
  using Api = ID3D11VideoContext1;
  // QueryInterface is overloaded in the Windows headers with a template form; the cast picks the
  // virtual one that has a slot.
  put_method(object, static_cast<HRESULT (IUnknown::*)(REFIID, void**)>(&Api::QueryInterface),
             query_video_context);
  put_method(object, &Api::VideoProcessorBlt, blt);
  put_method(object, &Api::VideoProcessorSetStreamSourceRect,
             set_stream_rect<&Processor::sourceRect>);
  put_method(object, &Api::VideoProcessorSetStreamDestRect,
             set_stream_rect<&Processor::destinationRect>);
  put_method(object, &Api::VideoProcessorSetOutputTargetRect, set_target_rect);
  put_method(object, &Api::VideoProcessorSetOutputColorSpace, set_output_colours);
  put_method(object, &Api::VideoProcessorSetOutputColorSpace1, set_output_colours1);
  put_method(object, &Api::VideoProcessorSetStreamColorSpace, set_stream_colours);
  put_method(object, &Api::VideoProcessorSetStreamColorSpace1, set_stream_colours1);
  put_method(object, &Api::VideoProcessorSetStreamFrameFormat, without_effect);
  put_method(object, &Api::VideoProcessorSetStreamAutoProcessingMode, without_effect);
}

HRESULT(WINAPI* wineQueryContext)(ID3D11DeviceContext*, REFIID, void**);
// Both identifiers get the same kind of object, since ID3D11VideoContext1 extends
// ID3D11VideoContext and its table begins with the older methods. Other identifiers go to Wine.
HRESULT WINAPI query_context(ID3D11DeviceContext* context, REFIID id, void** result) {
  if (id != __uuidof(ID3D11VideoContext) && id != __uuidof(ID3D11VideoContext1)) {
    return wineQueryContext(context, id, result);
  }
  return VideoContext::create(result, context);
}

}  // namespace

void add_video_processor(ID3D11Device* device, ID3D11DeviceContext* context) {
  // Slot 0 of a COM method table is QueryInterface. Wine's pointer is kept, because query_context
  // still needs it for the other interfaces.
  replace_slot(context, 0, reinterpret_cast<void*>(query_context),
               reinterpret_cast<void**>(&wineQueryContext));
  ComPtr<ID3D11VideoDevice> video;
  // A device without the video interface keeps its own creation methods, though the context's
  // query is already replaced by then.
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(&video)))) return;
  // No former pointers are kept here: these four creators replace Wine's entirely, so the casts to
  // Enumerator, Processor and the views meet the rig's own objects.
  put_method(video.Get(), &ID3D11VideoDevice::CreateVideoProcessorEnumerator, create_enumerator);
  put_method(video.Get(), &ID3D11VideoDevice::CreateVideoProcessor, create_processor);
  put_method(video.Get(), &ID3D11VideoDevice::CreateVideoProcessorInputView, create_input_view);
  put_method(video.Get(), &ID3D11VideoDevice::CreateVideoProcessorOutputView, create_output_view);
}

}  // namespace stand_in
