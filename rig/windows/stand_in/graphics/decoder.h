#pragma once

#include <windows.h>

#include <mftransform.h>

#include "rig/windows/stand_in/com_object.h"

namespace stand_in {

struct DecoderKind {
  bool hevc = false;
  bool asynchronous = false;
  // One without Direct3D is only there to be passed over.
  bool direct3d = true;
};

ComPtr<IMFTransform> make_decoder(DecoderKind kind);

}  // namespace stand_in
