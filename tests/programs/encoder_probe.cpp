// Usage: encoder_probe h264|hevc nv12|p010|ayuv hardware|software
// Checks the rig's video hardware: takes a captured frame through the video processor and an
// encoder to C:\stream, at half its size, three times and with a key frame forced on the last.
#include <windows.h>

#include <codecapi.h>
#include <d3d11_1.h>
#include <icodecapi.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <fstream>
#include <future>
#include <iostream>

#include "api/video/video_frame.h"
#include "base/bytes.h"
#include "base/check.h"
#include "capture/desktop_source.h"
#include "capture/texture_frame.h"

using namespace pelmar;

#define OK(call) check_hr(call, #call)

namespace {

using Buffer = webrtc::scoped_refptr<webrtc::VideoFrameBuffer>;

Buffer capture_one(const std::shared_ptr<GpuDevice>& gpu, bool pq) {
  std::promise<Buffer> first;
  const auto source = make_desktop_source(gpu, {});
  const auto onFrame = [&](const webrtc::VideoFrame& frame) {
    if (!source->frameDelivered()) first.set_value(frame.video_frame_buffer());
  };
  source->Start({.onFrame = onFrame, .outputPQ = pq});
  return first.get_future().get();
}

ComPtr<ID3D11Texture2D> convert(const GpuDevice& gpu, const TextureFrame& frame, PixelSize size,
                                DXGI_FORMAT format) {
  const auto target = create_texture(gpu, size, format, "Surface", D3D11_BIND_RENDER_TARGET);
  ComPtr<ID3D11VideoDevice> device;
  ComPtr<ID3D11VideoContext1> context;
  OK(gpu.device()->QueryInterface(IID_PPV_ARGS(&device)));
  OK(gpu.context()->QueryInterface(IID_PPV_ARGS(&context)));
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{.InputWidth = UINT(frame.width()),
                                                   .InputHeight = UINT(frame.height()),
                                                   .OutputWidth = UINT(size.width),
                                                   .OutputHeight = UINT(size.height)};
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ComPtr<ID3D11VideoProcessor> processor;
  ComPtr<ID3D11VideoProcessorInputView> input;
  ComPtr<ID3D11VideoProcessorOutputView> output;
  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC from{.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D};
  const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC to{.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D};
  OK(device->CreateVideoProcessorEnumerator(&content, &enumerator));
  OK(device->CreateVideoProcessor(enumerator.Get(), 0, &processor));
  OK(device->CreateVideoProcessorInputView(frame.texture(), enumerator.Get(), &from, &input));
  OK(device->CreateVideoProcessorOutputView(target.Get(), enumerator.Get(), &to, &output));
  if (format == DXGI_FORMAT_P010) {
    context->VideoProcessorSetStreamColorSpace1(processor.Get(), 0,
                                                DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020);
    context->VideoProcessorSetOutputColorSpace1(processor.Get(),
                                                DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_LEFT_P2020);
  } else {
    const D3D11_VIDEO_PROCESSOR_COLOR_SPACE bt709{.YCbCr_Matrix = 1, .Nominal_Range = 1};
    context->VideoProcessorSetOutputColorSpace(processor.Get(), &bt709);
  }
  const D3D11_VIDEO_PROCESSOR_STREAM stream{.Enable = TRUE, .pInputSurface = input.Get()};
  OK(context->VideoProcessorBlt(processor.Get(), output.Get(), 0, 1, &stream));
  return target;
}

ComPtr<IMFMediaBuffer> read_nv12(const GpuDevice& gpu, ID3D11Texture2D& texture) {
  D3D11_TEXTURE2D_DESC description{};
  texture.GetDesc(&description);
  description.Usage = D3D11_USAGE_STAGING;
  description.BindFlags = 0;
  description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  OK(gpu.device()->CreateTexture2D(&description, nullptr, &staging));
  gpu.context()->CopyResource(staging.Get(), &texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  OK(gpu.context()->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped));

  const UINT rows = description.Height * 3 / 2;
  ComPtr<IMFMediaBuffer> buffer;
  BYTE* data = nullptr;
  OK(MFCreateMemoryBuffer(rows * description.Width, &buffer));
  OK(buffer->Lock(&data, nullptr, nullptr));
  OK(MFCopyImage(data, description.Width, static_cast<BYTE*>(mapped.pData), mapped.RowPitch,
                 description.Width, rows));
  OK(buffer->Unlock());
  OK(buffer->SetCurrentLength(rows * description.Width));
  gpu.context()->Unmap(staging.Get(), 0);
  return buffer;
}

ComPtr<IMFMediaType> media_type(const GUID& subtype, PixelSize size, UINT32 profile) {
  ComPtr<IMFMediaType> type;
  OK(MFCreateMediaType(&type));
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, size.width, size.height);
  MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, 30, 1);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  type->SetUINT32(MF_MT_AVG_BITRATE, 4'000'000);
  type->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
  return type;
}

void bind(IMFTransform& encoder, const GpuDevice& gpu) {
  ComPtr<IMFAttributes> attributes;
  ComPtr<IMFDXGIDeviceManager> manager;
  UINT token = 0;
  OK(encoder.GetAttributes(&attributes));
  OK(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE));
  OK(MFCreateDXGIDeviceManager(&token, &manager));
  OK(manager->ResetDevice(gpu.device(), token));
  OK(encoder.ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, ULONG_PTR(manager.Get())));
}

// A software encoder has no events.
void expect_event(IMFTransform& encoder, MediaEventType expected) {
  ComPtr<IMFMediaEventGenerator> events;
  if (FAILED(encoder.QueryInterface(IID_PPV_ARGS(&events)))) return;
  ComPtr<IMFMediaEvent> event;
  MediaEventType type = 0;
  OK(events->GetEvent(0, &event));
  OK(event->GetType(&type));
  require(type == expected, "Unexpected event");
}

Bytes encode(IMFTransform& encoder, IMFMediaBuffer& picture, LONGLONG time, bool hardware) {
  ComPtr<IMFSample> sample;
  OK(MFCreateSample(&sample));
  OK(sample->AddBuffer(&picture));
  OK(sample->SetSampleTime(time));
  expect_event(encoder, METransformNeedInput);
  OK(encoder.ProcessInput(0, sample.Get(), 0));
  expect_event(encoder, METransformHaveOutput);

  MFT_OUTPUT_DATA_BUFFER output{};
  ComPtr<IMFMediaBuffer> buffer;
  if (!hardware) {
    OK(MFCreateSample(&output.pSample));
    OK(MFCreateMemoryBuffer(1 << 20, &buffer));
    OK(output.pSample->AddBuffer(buffer.Get()));
  }
  DWORD status = 0;
  OK(encoder.ProcessOutput(0, 1, &output, &status));
  sample.Attach(output.pSample);
  BYTE* data = nullptr;
  DWORD length = 0;
  OK(sample->ConvertToContiguousBuffer(&buffer));
  OK(buffer->Lock(&data, nullptr, &length));
  return {data, data + length};
}

void run(const GUID& codec, std::string_view input, bool hardware) {
  const auto [subtype, format, profile] =
      input == "p010"   ? std::tuple(MFVideoFormat_P010, DXGI_FORMAT_P010, 2)
      : input == "ayuv" ? std::tuple(MFVideoFormat_AYUV, DXGI_FORMAT_AYUV, 6)
                        : std::tuple(MFVideoFormat_NV12, DXGI_FORMAT_NV12, 1);
  const auto gpu = make_gpu_device(L"");
  // Wine redraws the desktop as the device is made, so the scenario paints only now.
  std::cout << "ready" << std::endl;
  std::cin.get();
  const Buffer frame = capture_one(gpu, input == "p010");
  const PixelSize size{frame->width() / 2, frame->height() / 2};
  const auto surface = convert(*gpu, static_cast<TextureFrame&>(*frame), size, format);
  ComPtr<IMFMediaBuffer> picture = hardware ? nullptr : read_nv12(*gpu, *surface.Get());
  if (hardware) {
    OK(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), surface.Get(), 0, FALSE, &picture));
  }

  const MFT_REGISTER_TYPE_INFO from{MFMediaType_Video, subtype};
  const MFT_REGISTER_TYPE_INFO to{MFMediaType_Video, codec};
  ComMemory<IMFActivate**> found;
  UINT32 count = 0;
  OK(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER,
               hardware ? MFT_ENUM_FLAG_HARDWARE : MFT_ENUM_FLAG_SYNCMFT, &from, &to, found.put(),
               &count));
  require(count == 1, "No encoder");
  ComPtr<IMFTransform> encoder;
  ComPtr<ICodecAPI> settings;
  OK(found.get()[0]->ActivateObject(IID_PPV_ARGS(&encoder)));
  OK(encoder.As(&settings));
  if (hardware) bind(*encoder.Get(), *gpu);
  OK(encoder->SetOutputType(0, media_type(codec, size, profile).Get(), 0));
  OK(encoder->SetInputType(0, media_type(subtype, size, profile).Get(), 0));
  OK(encoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));

  std::ofstream file(R"(C:\stream)", std::ios::binary);
  for (const int number : {1, 2, 3}) {
    VARIANT force{};
    force.vt = VT_UI4;
    force.ulVal = number == 3;
    OK(settings->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &force));
    file << text_of(encode(*encoder.Get(), *picture.Get(), number, hardware));
  }
  expect_event(*encoder.Get(), METransformNeedInput);
  OK(encoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
  expect_event(*encoder.Get(), METransformDrainComplete);
  OK(found.get()[0]->ShutdownObject());
}

}  // namespace

int main(int, char** arguments) try {
  const ComApartment apartment;
  OK(MFStartup(MF_VERSION));
  run(arguments[1] == std::string_view("hevc") ? MFVideoFormat_HEVC : MFVideoFormat_H264,
      arguments[2], arguments[3] == std::string_view("hardware"));
} catch (const std::exception& error) {
  std::cout << error.what();
  return 1;
}
