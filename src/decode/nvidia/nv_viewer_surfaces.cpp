/*
 * Copies decoded CUDA pictures into two Direct3D textures, one for luma and one for chroma, and
 * draws from them. present validates the frame, prepares textures for its generation, and then
 * maps them, copies on the GPU and unmaps them again. The textures and their CUDA registrations
 * are reused within a generation. If present fails partway, this object accepts no more frames and
 * draw passes generation 0 to the renderer.
 */
#include "decode/nvidia/nv_viewer_surfaces.h"

#include <array>

#include "base/check.h"
#include "base/scope_exit.h"

namespace pelmar {
namespace {

// Generation 0 is the mark for having no planes. A frame carrying it would match that state in
// preparePlanes, and no textures would be made.
bool is_valid(const NVDecodedFrame& frame) {
  const PixelSize size = frame.size;
  return frame.generation != 0 && !size.isEmpty() && size.width % 2 == 0 && size.height % 2 == 0 &&
         is_within_picture_bounds(size) && frame.pitch >= size.width && frame.pointer != 0;
}

}  // namespace

NVViewerSurfaces::NVViewerSurfaces(const NVViewerDecoder& decoder, ID3D11Device* device)
    : driver_(decoder.driver()), device_(device), renderer_(device) {
  driver_.checkOwner();
}

void NVViewerSurfaces::present(const NVDecodedFrame& frame) {
  driver_.checkOwner();
  require(!needsRecreation_, "Viewer renderer needs recreation");
  // Stays set if any step throws: the planes may then hold half a picture.
  needsRecreation_ = true;
  require(is_valid(frame), "Invalid viewer GPU frame");
  preparePlanes(frame);
  copyFrame(frame);
  colour_ = frame.colour;
  needsRecreation_ = false;
}

void NVViewerSurfaces::forgetPicture() {
  driver_.checkOwner();
  releasePlanes();
}

ViewerPlacement NVViewerSurfaces::draw(ID3D11RenderTargetView* target, PixelSize targetSize,
                                       const ViewerZoom& zoom) {
  driver_.checkOwner();
  return renderer_.draw(
      target, targetSize, zoom,
      {size_, needsRecreation_ ? 0 : generation_, colour_, luma_.view.Get(), chroma_.view.Get()});
}

// While generation 3 is held, a frame of 2 is refused, one of 3 reuses the planes if its size
// matches, and one of 4 replaces them. After forgetPicture the held value is 0, so any valid frame
// creates new planes.
void NVViewerSurfaces::preparePlanes(const NVDecodedFrame& frame) {
  require(frame.generation >= generation_, "Retired viewer frame");
  if (frame.generation == generation_) {
    require(frame.size == size_, "Viewer geometry changed within generation");
    return;
  }
  releasePlanes();
  createPlane(luma_, frame.size, DXGI_FORMAT_R8_UNORM);
  createPlane(chroma_, {frame.size.width / 2, frame.size.height / 2}, DXGI_FORMAT_R8G8_UNORM);
  size_ = frame.size;
  generation_ = frame.generation;
}

void NVViewerSurfaces::createPlane(Plane& plane, PixelSize size, DXGI_FORMAT format) {
  const auto description = shader_texture_description(size, format);
  check_hr(device_->CreateTexture2D(&description, nullptr, &plane.texture),
           "Create viewer GPU plane");
  check_hr(device_->CreateShaderResourceView(plane.texture.Get(), nullptr, &plane.view),
           "Create viewer GPU plane view");
  // Registration is done once per texture; copyFrame then only maps and unmaps it for each
  // picture.
  check_nvidia_result(
      register_(&plane.resource, plane.texture.Get(), CU_GRAPHICS_REGISTER_FLAGS_NONE),
      "Register viewer GPU plane");
}

void NVViewerSurfaces::copyFrame(const NVDecodedFrame& frame) {
  std::array resources = {luma_.resource, chroma_.resource};
  const auto unmap = [&] { return unmap_(resources.size(), resources.data(), nullptr); };
  // Direct3D must not use the textures while CUDA has them mapped, so they are returned before
  // present ends and draw can run.
  check_nvidia_result(map_(resources.size(), resources.data(), nullptr),
                      "Acquire viewer GPU planes");
  ScopeExit unmapOnError(unmap);

  const auto [width, height] = frame.size;
  copyPlane(luma_, frame.pointer, frame.pitch, {width, height});
  // Chroma starts after pitch times height bytes: with a pitch of 2048 and 1080 rows, at offset
  // 2'211'840. The pitch is widened before multiplying. A chroma row has half as many texels of
  // two bytes each, so its width in bytes equals that of luma.
  copyPlane(chroma_, frame.pointer + CUdeviceptr{frame.pitch} * height, frame.pitch,
            {width, height / 2});
  // The guard ignores the result of unmapping, so on success it is dismissed and the result
  // checked.
  unmapOnError.dismiss();
  check_nvidia_result(unmap(), "Release viewer GPU planes");
}

void NVViewerSurfaces::copyPlane(const Plane& plane, CUdeviceptr source, unsigned pitch,
                                 PixelSize bytes) {
  CUDA_MEMCPY2D copy{.srcMemoryType = CU_MEMORYTYPE_DEVICE,
                     .srcDevice = source,
                     .srcPitch = pitch,
                     .dstMemoryType = CU_MEMORYTYPE_ARRAY,
                     .WidthInBytes = bytes.width,
                     .Height = bytes.height};
  // The array belongs to the current mapping, so it is fetched again for each copy and not kept in
  // the plane.
  check_nvidia_result(getArray_(&copy.dstArray, plane.resource, 0, 0), "Map viewer GPU array");
  check_nvidia_result(copy_(&copy), "Copy decoded GPU plane");
}

void NVViewerSurfaces::releasePlanes() {
  generation_ = 0;
  size_ = {};
  for (Plane* plane : {&luma_, &chroma_}) {
    // The registration has to end before the reset of the plane below drops its texture reference.
    if (plane->resource) unregister_(plane->resource);
    *plane = {};
  }
}

}  // namespace pelmar
