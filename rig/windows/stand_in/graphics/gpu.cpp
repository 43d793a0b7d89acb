// What a Direct3D device lacks under Wine: video surfaces, and being lost.
// Setting "gpu-resets": a number; changing it loses every device that exists.
// Event "readback": the program mapped a texture for reading.
#include "rig/windows/stand_in/graphics/gpu.h"

#include <mfapi.h>

#include <cstring>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// Video textures and device loss are simulated on top of Wine's Direct3D 11 here. The replaced
// D3D11CreateDevice patches methods of the new device and its immediate context, and the wine
// pointers keep the original methods for the hooks to call. A video texture becomes a one-pixel
// carrier whose private data holds a YuvSurface; GetDesc, CopyResource and Map look it up through
// yuv_surface and work on its bytes instead. Loss is a comparison of the reset count stored in the
// device with the present setting. The helpers at the end serve other code of the rig and go
// through the same patched methods.
constexpr GUID kSurfaceKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 0, 1}};
constexpr GUID kResetsKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 0, 2}};
constexpr GUID kFlagsKey{0x6a1c0d52, 0x91b7, 0x4f0e, {0x8d, 0x31, 0, 0, 0, 0, 1, 3}};

int resets() { return setting("gpu-resets", 0); }

// Wine's own libraries share the patched methods, and keep Wine's behaviour.
bool is_in_program(void* address) {
  // RtlPcToFileHeader finds the module whose image contains the address and leaves null if there
  // is none. GetModuleHandleW(nullptr) is the executable, so a call that comes from a DLL does not
  // count as the program's.
  void* module = nullptr;
  RtlPcToFileHeader(address, &module);
  return module == GetModuleHandleW(nullptr);
}

HRESULT(WINAPI* wineRemovedReason)(ID3D11Device*);
HRESULT WINAPI removed_reason(ID3D11Device* device) {
  // Wine knows nothing of a simulated reset, so the loss has to be answered before it is asked.
  return is_lost(device) ? DXGI_ERROR_DEVICE_REMOVED : wineRemovedReason(device);
}

// Wine makes no media buffer of a P010 texture, so it is shown the carrier.
thread_local bool showCarrier = false;

void(WINAPI* wineGetDesc)(ID3D11Texture2D*, D3D11_TEXTURE2D_DESC*);
void WINAPI get_desc(ID3D11Texture2D* texture, D3D11_TEXTURE2D_DESC* description) {
  wineGetDesc(texture, description);
  // Wine's answer stays as it is while the flag is set on this thread, and for textures without a
  // surface; otherwise the description that the program asked for replaces that of the one-pixel
  // carrier.
  if (showCarrier) return;
  if (const auto surface = yuv_surface(texture)) *description = surface->description;
}

HRESULT(WINAPI* wineCreateTexture)
(ID3D11Device*, const D3D11_TEXTURE2D_DESC*, const D3D11_SUBRESOURCE_DATA*, ID3D11Texture2D**);
HRESULT WINAPI create_texture(ID3D11Device* device, const D3D11_TEXTURE2D_DESC* wanted,
                              const D3D11_SUBRESOURCE_DATA* data, ID3D11Texture2D** texture) {
  const bool planar = wanted->Format == DXGI_FORMAT_NV12 || wanted->Format == DXGI_FORMAT_P010;
  // The return address has to be taken in the hook itself. Inside a helper it would point back
  // into this function, not to the caller.
  const bool fromProgram = is_in_program(__builtin_return_address(0));
  // A library's call goes on to Wine even on a lost device; the loss is shown to the program
  // alone.
  if (fromProgram && is_lost(device)) return DXGI_ERROR_DEVICE_REMOVED;
  if (!fromProgram || (!planar && wanted->Format != DXGI_FORMAT_AYUV)) {
    return wineCreateTexture(device, wanted, data, texture);
  }
  // NV12 and P010 share one chroma sample among two by two pixels, so both sides must be even.
  // AYUV has chroma for each pixel and may have odd sides. MipLevels of 0, which asks for a full
  // chain, is refused like any other count but 1.
  if (wanted->Width == 0 || wanted->Height == 0 || wanted->MipLevels != 1 ||
      (planar && (wanted->Width % 2 != 0 || wanted->Height % 2 != 0))) {
    return refuse(E_INVALIDARG, "A video surface with an odd size or mip levels");
  }
  if (data || wanted->ArraySize != 1) {
    return refuse(E_NOTIMPL, "The rig has no video surface arrays or initial data");
  }

  // Wine checks the usage and the flags on the carrier.
  D3D11_TEXTURE2D_DESC carrier = *wanted;
  // Only size and format change. Usage, bind flags and CPU access remain the caller's, so a
  // combination that Direct3D forbids fails here as it would for the real format.
  carrier.Width = carrier.Height = 1;
  carrier.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  const HRESULT result = wineCreateTexture(device, &carrier, nullptr, texture);
  if (FAILED(result)) return refuse(result, "A video surface with flags that do not go together");
  // The carrier's private data takes a reference of its own, which keeps the surface alive after
  // this pointer goes, for as long as the texture holds it.
  const auto surface = make<YuvSurface>();
  surface->description = *wanted;
  // Bytes in a row: 1 for each pixel in NV12, 2 in P010, 4 in AYUV. A width of 1920 gives 1920,
  // 3840 or 7680, and with the padding below 1984, 3904 or 7744.
  surface->pitch = wanted->Width * (!planar ? 4 : wanted->Format == DXGI_FORMAT_P010 ? 2 : 1);
  // Drivers pad rows, and programs that forget it should show.
  surface->pitch += 64;
  // The planar formats have half as many chroma rows as luma rows, after them and with the same
  // pitch. NV12 of 1920x1080 has 1080 + 540 = 1620 rows of 1984 bytes, 3214080 in all.
  surface->bytes.resize(surface->pitch * (planar ? wanted->Height * 3 / 2 : wanted->Height));
  (*texture)->SetPrivateDataInterface(kSurfaceKey, surface.Get());
  replace_method(*texture, &ID3D11Texture2D::GetDesc, get_desc, wineGetDesc);
  return S_OK;
}

void(WINAPI* wineCopyResource)(ID3D11DeviceContext*, ID3D11Resource*, ID3D11Resource*);
void WINAPI copy_resource(ID3D11DeviceContext* context, ID3D11Resource* target,
                          ID3D11Resource* source) {
  // Both descriptions come through the patched GetDesc, so video surfaces are compared by the size
  // and format they claim, not by their carriers, which would all look alike. Resources other than
  // 2D textures give zeros, so two buffers match and go on to Wine.
  const D3D11_TEXTURE2D_DESC to = description_of(target);
  const D3D11_TEXTURE2D_DESC from = description_of(source);
  if (target == source || to.Width != from.Width || to.Height != from.Height ||
      to.Format != from.Format || device_of(target).Get() != device_of(source).Get()) {
    return report_violation("CopyResource between resources that do not match");
  }
  // The pixels of a video surface lie in its bytes, and copying the carrier would move nothing of
  // them.
  if (const auto surface = yuv_surface(target)) {
    surface->bytes = yuv_surface(source)->bytes;
  } else {
    wineCopyResource(context, target, source);
  }
}

HRESULT(WINAPI* wineMap)
(ID3D11DeviceContext*, ID3D11Resource*, UINT, D3D11_MAP, UINT, D3D11_MAPPED_SUBRESOURCE*);
HRESULT WINAPI map(ID3D11DeviceContext* context, ID3D11Resource* resource, UINT index,
                   D3D11_MAP type, UINT flags, D3D11_MAPPED_SUBRESOURCE* mapped) {
  const bool reads = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  // Maps by libraries are not reported, since the event is about what the program itself reads
  // back.
  if (reads && is_in_program(__builtin_return_address(0))) report("readback");
  const auto surface = yuv_surface(resource);
  const UINT access = reads ? D3D11_CPU_ACCESS_READ : D3D11_CPU_ACCESS_WRITE;
  if (surface && (surface->description.CPUAccessFlags & access) == 0) {
    return refuse(E_INVALIDARG, "Map of a video surface without CPU access");
  }
  const HRESULT result = wineMap(context, resource, index, type, flags, mapped);
  // The carrier is really mapped, so Wine checks the call and a later Unmap has something to end.
  // Only then is the pointer exchanged for the surface's own bytes and pitch.
  if (SUCCEEDED(result) && surface) *mapped = {surface->bytes.data(), surface->pitch, 0};
  return result;
}

ComPtr<ID3D11DeviceContext> context_of(ID3D11DeviceChild* child) {
  ComPtr<ID3D11DeviceContext> context;
  device_of(child)->GetImmediateContext(&context);
  return context;
}

HRESULT WINAPI create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE software,
                             UINT flags, const D3D_FEATURE_LEVEL* levels, UINT levelCount,
                             UINT version, ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                             ID3D11DeviceContext** context) {
  // Direct3D accepts an explicit adapter only together with D3D_DRIVER_TYPE_UNKNOWN.
  if (adapter && type != D3D_DRIVER_TYPE_UNKNOWN) {
    return refuse(E_INVALIDARG, "D3D11CreateDevice with both an adapter and a driver type");
  }
  const HRESULT result = WINE_FUNCTION("d3d11.dll", D3D11CreateDevice)(
      adapter, type, software, flags, levels, levelCount, version, device, level, context);
  // A caller may pass no device pointer just to learn the feature level. Then there is nothing to
  // patch, and Wine's result goes back unchanged.
  if (FAILED(result) || !device) return result;

  // The count at creation is what is_lost compares with. If the setting goes from 0 to 1, devices
  // that stored 0 are lost, while one created afterwards stores 1 and works.
  const int resetsSoFar = resets();
  (*device)->SetPrivateData(kResetsKey, sizeof resetsSoFar, &resetsSoFar);
  (*device)->SetPrivateData(kFlagsKey, sizeof flags, &flags);
  // Taken from the device, because the caller may have passed null for its own context pointer.
  ComPtr<ID3D11DeviceContext> immediate;
  (*device)->GetImmediateContext(&immediate);
  replace_method(*device, &ID3D11Device::GetDeviceRemovedReason, removed_reason, wineRemovedReason);
  replace_method(*device, &ID3D11Device::CreateTexture2D, create_texture, wineCreateTexture);
  replace_method(immediate.Get(), &ID3D11DeviceContext::CopyResource, copy_resource,
                 wineCopyResource);
  replace_method(immediate.Get(), &ID3D11DeviceContext::Map, map, wineMap);
  add_video_processor(*device, immediate.Get());
  add_video_planes(*device, immediate.Get());
  add_decoder_profiles(*device);
  add_compute_metric(*device, immediate.Get());
  return result;
}

HRESULT WINAPI create_surface_buffer(REFIID id, IUnknown* surface, UINT index, BOOL bottomUp,
                                     IMFMediaBuffer** buffer) {
  ComPtr<ID3D11Resource> resource;
  // The format is read while the flag is still false, so description_of sees P010 and not the
  // carrier's BGRA. The flag belongs to the thread: GetDesc on other threads keeps giving the
  // video description meanwhile.
  showCarrier = SUCCEEDED(surface->QueryInterface(IID_PPV_ARGS(&resource))) &&
                description_of(resource.Get()).Format == DXGI_FORMAT_P010;
  const HRESULT result =
      WINE_FUNCTION("mfplat.dll", MFCreateDXGISurfaceBuffer)(id, surface, index, bottomUp, buffer);
  // Left set, it would make every later GetDesc on this thread describe carriers.
  showCarrier = false;
  return result;
}

void install() {
  // Functions can be replaced at once, but methods only when an object exists, which is why
  // create_device patches those.
  replace_import("D3D11CreateDevice", create_device);
  replace_import("MFCreateDXGISurfaceBuffer", create_surface_buffer);
}

const Facility facility(install);

}  // namespace

// GetPrivateData adds a reference to an interface that it hands out, and the ComPtr takes that
// over. Without the key the call fails and the pointer stays null.
ComPtr<YuvSurface> yuv_surface(ID3D11Resource* resource) {
  ComPtr<YuvSurface> surface;
  UINT size = sizeof(YuvSurface*);
  resource->GetPrivateData(kSurfaceKey, &size, surface.GetAddressOf());
  return surface;
}

bool is_lost(ID3D11Device* device) {
  int resetsAtCreation = 0;
  UINT size = sizeof resetsAtCreation;
  // A device without the stored count, one that did not come through create_device, is never lost.
  return SUCCEEDED(device->GetPrivateData(kResetsKey, &size, &resetsAtCreation)) &&
         resetsAtCreation != resets();
}

// Wine's GetCreationFlags always gives 0.
bool has_video_support(ID3D11Device* device) {
  // Stays 0 if the device has no stored flags, which then means no video support.
  UINT flags = 0;
  UINT size = sizeof flags;
  device->GetPrivateData(kFlagsKey, &size, &flags);
  return (flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) != 0;
}

ComPtr<ID3D11Device> device_of(ID3D11DeviceChild* child) {
  ComPtr<ID3D11Device> device;
  child->GetDevice(&device);
  return device;
}

// Zeros for anything but a 2D texture. For a video surface it is the description the program asked
// for.
D3D11_TEXTURE2D_DESC description_of(ID3D11Resource* texture) {
  D3D11_TEXTURE2D_DESC description{};
  ComPtr<ID3D11Texture2D> flat;
  if (SUCCEEDED(texture->QueryInterface(IID_PPV_ARGS(&flat)))) flat->GetDesc(&description);
  return description;
}

ComPtr<ID3D11Texture2D> make_texture(ID3D11Device* device, UINT width, UINT height,
                                     DXGI_FORMAT format) {
  const D3D11_TEXTURE2D_DESC description{width, height, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT};
  ComPtr<ID3D11Texture2D> texture;
  // The result is not passed on: a failure, as on a lost device, shows as a null pointer.
  device->CreateTexture2D(&description, nullptr, &texture);
  return texture;
}

// Builds the surface directly, because create_texture refuses arrays. The carrier has one slice,
// and only the description speaks of more.
ComPtr<ID3D11Texture2D> make_decoder_surfaces(ID3D11Device* device, UINT width, UINT height,
                                              UINT slices) {
  const auto surface = make<YuvSurface>();
  surface->description = {
      width, height, 1, slices, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DECODER};
  // Rows have no padding here, unlike those from create_texture, so code that reads the bytes must
  // use the stored pitch.
  surface->pitch = width;
  // Widened before multiplying, so that large arrays do not overflow 32 bits. For 1920x1088 a
  // slice takes 3133440 bytes, so slice 2 begins at 6266880.
  surface->bytes.resize(std::size_t{width} * height * 3 / 2 * slices);
  const auto carrier = make_texture(device, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM);
  carrier->SetPrivateDataInterface(kSurfaceKey, surface.Get());
  replace_method(carrier.Get(), &ID3D11Texture2D::GetDesc, get_desc, wineGetDesc);
  return carrier;
}

void write_texture(ID3D11Texture2D* texture, const void* pixels, UINT pitch) {
  // No box means the whole subresource, so pixels must hold a full row for each line of the
  // texture, pitch bytes apart.
  context_of(texture)->UpdateSubresource(texture, 0, nullptr, pixels, pitch, 0);
}

std::vector<std::uint32_t> read_texture(ID3D11Resource* texture) {
  D3D11_TEXTURE2D_DESC description = description_of(texture);
  // The CPU can read only a staging copy, and a staging texture must have no bind flags.
  description.Usage = D3D11_USAGE_STAGING;
  description.BindFlags = description.MiscFlags = 0;
  description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  device_of(texture)->CreateTexture2D(&description, nullptr, &staging);
  const auto context = context_of(texture);
  context->CopyResource(staging.Get(), texture);

  std::vector<std::uint32_t> pixels(std::size_t{description.Width} * description.Height);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  // Row by row, since the driver's pitch may be longer than four bytes times the width, while the
  // result is packed.
  for (std::size_t y = 0; y < description.Height; ++y) {
    std::memcpy(&pixels[y * description.Width],
                static_cast<const BYTE*>(mapped.pData) + y * mapped.RowPitch,
                description.Width * sizeof pixels[0]);
  }
  context->Unmap(staging.Get(), 0);
  return pixels;
}

}  // namespace stand_in
