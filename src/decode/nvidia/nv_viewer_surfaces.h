#pragma once

#include "decode/nvidia/nv_viewer_decoder.h"
#include "decode/render/viewer_surfaces.h"

namespace pelmar {

// Two textures that CUDA copies the decoder's newest picture into. Only on the decoder's thread,
// and the decoder must outlive it.
class NVViewerSurfaces final : public ViewerSurfaces {
 public:
  NVViewerSurfaces(const NVViewerDecoder& decoder, ID3D11Device* device);
  NVViewerSurfaces(const NVViewerSurfaces&) = delete;
  NVViewerSurfaces& operator=(const NVViewerSurfaces&) = delete;
  ~NVViewerSurfaces() override { releasePlanes(); }

  // After one failure it refuses every frame.
  void present(const NVDecodedFrame& frame);

  void forgetPicture() override;
  ViewerPlacement draw(ID3D11RenderTargetView* target, PixelSize targetSize,
                       const ViewerZoom& zoom) override;

 private:
  struct Plane {
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11ShaderResourceView> view;
    CUgraphicsResource resource = nullptr;
  };

  void preparePlanes(const NVDecodedFrame& frame);
  void createPlane(Plane& plane, PixelSize size, DXGI_FORMAT format);
  void copyFrame(const NVDecodedFrame& frame);
  void copyPlane(const Plane& plane, CUdeviceptr source, unsigned pitch, PixelSize bytes);
  void releasePlanes();

  const NvidiaDriver& driver_;
  ComPtr<ID3D11Device> device_;
  ViewerRenderer renderer_;
  NvidiaFunction<tcuGraphicsD3D11RegisterResource> register_{driver_.cuda(),
                                                             "cuGraphicsD3D11RegisterResource"};
  NvidiaFunction<tcuGraphicsUnregisterResource> unregister_{driver_.cuda(),
                                                            "cuGraphicsUnregisterResource"};
  NvidiaFunction<tcuGraphicsMapResources> map_{driver_.cuda(), "cuGraphicsMapResources"};
  NvidiaFunction<tcuGraphicsUnmapResources> unmap_{driver_.cuda(), "cuGraphicsUnmapResources"};
  NvidiaFunction<tcuGraphicsSubResourceGetMappedArray> getArray_{
      driver_.cuda(), "cuGraphicsSubResourceGetMappedArray"};
  NvidiaFunction<tcuMemcpy2D_v2> copy_{driver_.cuda(), "cuMemcpy2D_v2"};
  Plane luma_;
  Plane chroma_;
  PixelSize size_;
  // That the planes were made for; 0 without planes.
  std::uint64_t generation_ = 0;
  bool needsRecreation_ = false;
  PictureColour colour_;
};

}  // namespace pelmar
