#pragma once

#include <windows.h>

#include <d3d11.h>

#include <vector>

#include "rig/windows/stand_in/com_object.h"

namespace stand_in {

// Wine has no NV12, P010 or AYUV textures. The program gets a tiny real texture that describes
// itself as one, and the pixels lie here, in the layout that Map would give.
struct YuvSurface : ComObject<IUnknown> {
  D3D11_TEXTURE2D_DESC description{};
  UINT pitch = 0;
  // One slice after the other.
  std::vector<BYTE> bytes;
  // Real textures with the luma and the chroma, once a shader is to read them.
  ComPtr<ID3D11Texture2D> planes[2];
};

// Null for any other resource.
ComPtr<YuvSurface> yuv_surface(ID3D11Resource* resource);

bool is_lost(ID3D11Device* device);
bool has_video_support(ID3D11Device* device);
ComPtr<ID3D11Device> device_of(ID3D11DeviceChild* child);
D3D11_TEXTURE2D_DESC description_of(ID3D11Resource* texture);

ComPtr<ID3D11Texture2D> make_texture(ID3D11Device* device, UINT width, UINT height,
                                     DXGI_FORMAT format);
// An NV12 array as a decoder owns it.
ComPtr<ID3D11Texture2D> make_decoder_surfaces(ID3D11Device* device, UINT width, UINT height,
                                              UINT slices);
void write_texture(ID3D11Texture2D* texture, const void* pixels, UINT pitch);

// The pixels of a texture with four bytes to each, without padding.
std::vector<std::uint32_t> read_texture(ID3D11Resource* texture);

// In video_planes.cpp.
void add_video_planes(ID3D11Device* device, ID3D11DeviceContext* context);

// In decoder_registry.cpp.
void add_decoder_profiles(ID3D11Device* device);

// In video_processor.cpp.
void add_video_processor(ID3D11Device* device, ID3D11DeviceContext* context);

// In compute_metric.cpp.
void add_compute_metric(ID3D11Device* device, ID3D11DeviceContext* context);

}  // namespace stand_in
