// Lets shaders read the planes of an NV12 surface, and copies regions between such surfaces.
#include <cstring>

#include "rig/windows/stand_in/graphics/gpu.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

// Finds the first byte of a row in the packed slices. A slice takes height * 3 / 2 rows of one
// pitch: the full-height brightness plane, then the half-height colour plane. With a height of
// 1080, plane 1 of slice 1 starts at row 1620 + 1080 = 2700.
BYTE* row_of(YuvSurface& surface, UINT slice, UINT plane, UINT row) {
  const std::size_t height = surface.description.Height;
  return &surface.bytes[(slice * height * 3 / 2 + plane * height + row) * surface.pitch];
}

// Copies slice 0 from `bytes` into the plane textures that shaders read, skipping a plane that has
// had no view yet. It must run after a change to `bytes`, or existing views keep the old picture.
void upload_planes(YuvSurface& surface) {
  for (const UINT plane : {0, 1}) {
    if (!surface.planes[plane]) continue;
    write_texture(surface.planes[plane].Get(), row_of(surface, 0, plane, 0), surface.pitch);
  }
}

HRESULT(WINAPI* wineCreateView)
(ID3D11Device*, ID3D11Resource*, const D3D11_SHADER_RESOURCE_VIEW_DESC*,
 ID3D11ShaderResourceView**);
// Gives a shader view of one NV12 plane by making it on a separate texture, created at the first
// request. Resources that are not video surfaces go to Wine unchanged.
HRESULT WINAPI create_view(ID3D11Device* device, ID3D11Resource* resource,
                           const D3D11_SHADER_RESOURCE_VIEW_DESC* wanted,
                           ID3D11ShaderResourceView** view) {
  const auto surface = resource ? yuv_surface(resource) : nullptr;
  if (!surface) return wineCreateView(device, resource, wanted, view);
  D3D11_TEXTURE2D_DESC description = surface->description;
  // A null description is refused as well, since the view's format is what selects the plane.
  if (description.Format != DXGI_FORMAT_NV12 ||
      (description.BindFlags & D3D11_BIND_SHADER_RESOURCE) == 0 || !wanted ||
      (wanted->Format != DXGI_FORMAT_R8_UNORM && wanted->Format != DXGI_FORMAT_R8G8_UNORM)) {
    return refuse(E_INVALIDARG,
                  "A shader view of a video surface with the wrong binding or format");
  }
  // R8 selects plane 0 and R8G8 plane 1, which also serves as the shift: a 1920x1080 surface gets
  // a 960x540 colour texture.
  const UINT plane = wanted->Format == DXGI_FORMAT_R8G8_UNORM;
  if (!surface->planes[plane]) {
    description.Format = wanted->Format;
    description.Width >>= plane;
    description.Height >>= plane;
    const HRESULT result = device->CreateTexture2D(&description, nullptr, &surface->planes[plane]);
    if (FAILED(result)) return result;
    // The surface may have been written before this texture existed, so it is filled now; later
    // copies refresh it through copy_region.
    upload_planes(*surface.Get());
  }
  return wineCreateView(device, surface->planes[plane].Get(), wanted, view);
}

// Strict comparisons refuse empty boxes and those whose far edge wrapped around. The OR of the
// edges is odd if one of them is: 2 | 6 | 3 | 8 gives 15. Even edges are needed because a colour
// sample covers two by two pixels.
bool is_even_box_in(const D3D11_BOX& box, const D3D11_TEXTURE2D_DESC& texture) {
  return box.left < box.right && box.right <= texture.Width && box.top < box.bottom &&
         box.bottom <= texture.Height && box.front == 0 && box.back == 1 &&
         (box.left | box.right | box.top | box.bottom) % 2 == 0;
}

void(WINAPI* wineCopyRegion)(ID3D11DeviceContext*, ID3D11Resource*, UINT, UINT, UINT, UINT,
                             ID3D11Resource*, UINT, const D3D11_BOX*);
void WINAPI copy_region(ID3D11DeviceContext* context, ID3D11Resource* target, UINT targetSlice,
                        UINT x, UINT y, UINT z, ID3D11Resource* source, UINT sourceSlice,
                        const D3D11_BOX* region) {
  const auto to = yuv_surface(target);
  const auto from = yuv_surface(source);
  if (!to && !from) {
    return wineCopyRegion(context, target, targetSlice, x, y, z, source, sourceSlice, region);
  }
  if (!to || !from || to->description.Format != DXGI_FORMAT_NV12 ||
      from->description.Format != DXGI_FORMAT_NV12) {
    return report_violation("The rig copies regions of video surfaces only from NV12 to NV12");
  }
  const D3D11_BOX box =
      region ? *region : D3D11_BOX{0, 0, 0, from->description.Width, from->description.Height, 1};
  const UINT width = box.right - box.left;
  const UINT height = box.bottom - box.top;
  // `z` becomes the front of the target box, so only 0 passes. These checks must precede the
  // memcpy, which has no bounds of its own.
  if (!is_even_box_in(box, from->description) ||
      !is_even_box_in({x, y, z, x + width, y + height, 1}, to->description) ||
      sourceSlice >= from->description.ArraySize || targetSlice >= to->description.ArraySize ||
      device_of(target).Get() != device_of(source).Get()) {
    return report_violation("A copy of an odd or outlying region, or between devices");
  }
  // The colour plane has half the rows but as many bytes in each, as its two components are
  // interleaved. So y is halved and x is not: (64, 32) is byte 64 of row 32, then byte 64 of row
  // 16.
  for (const UINT plane : {0, 1}) {
    for (UINT row = 0; row < height >> plane; ++row) {
      std::memcpy(row_of(*to.Get(), targetSlice, plane, (y >> plane) + row) + x,
                  row_of(*from.Get(), sourceSlice, plane, (box.top >> plane) + row) + box.left,
                  width);
    }
  }
  upload_planes(*to.Get());
}

}  // namespace

void add_video_planes(ID3D11Device* device, ID3D11DeviceContext* context) {
  replace_method(device, &ID3D11Device::CreateShaderResourceView, create_view, wineCreateView);
  replace_method(context, &ID3D11DeviceContext::CopySubresourceRegion, copy_region, wineCopyRegion);
}

}  // namespace stand_in
