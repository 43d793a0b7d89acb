#pragma once

#include <windows.h>

#include <mftransform.h>

#include "rig/windows/stand_in/com_object.h"

namespace stand_in {

// A hardware encoder is asynchronous and takes textures. A software one is neither.
struct EncoderKind {
  bool hevc = false;
  bool hardware = false;
};

bool encoder_accepts(EncoderKind kind, const GUID& inputSubtype);
ComPtr<IMFTransform> make_encoder(EncoderKind kind);

}  // namespace stand_in
