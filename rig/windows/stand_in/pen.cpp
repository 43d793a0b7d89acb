// Synthetic pens.
// Events "pen" for each sample, at the desktop pixel it touches, and "pen-destroyed".
//
// "The ptPixelLocation for each POINTER_TYPE_INFO is specified relative to top left of the
// virtual screen" (learn.microsoft.com/en-us/windows/win32/api/winuser/
// nf-winuser-injectsyntheticpointerinput), so the sample lands that far from the virtual
// screen's corner, which lies left of or above the primary monitor's when a monitor stands
// there (virtual_screen.cpp).
#include <windows.h>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/virtual_screen.h"

namespace stand_in {
namespace {

struct Record {
  POINTER_INPUT_TYPE type;
  POINTER_PEN_INFO pen;
};

struct Device {
  bool touching = false;
};

HANDLE WINAPI create_device(POINTER_INPUT_TYPE type, ULONG maxCount, int feedback) {
  if (type != PT_PEN || maxCount != 1 || feedback < 1 || feedback > 3) {
    return refuse<HANDLE>(nullptr, "A synthetic pen has exactly one contact and a feedback mode");
  }
  return new Device;
}

bool follows(const Device& device, POINTER_FLAGS flags) {
  const bool touches = (flags & POINTER_FLAG_INCONTACT) != 0;
  switch (flags & (POINTER_FLAG_DOWN | POINTER_FLAG_UPDATE | POINTER_FLAG_UP)) {
    case POINTER_FLAG_DOWN:
      return !device.touching && touches;
    case POINTER_FLAG_UPDATE:
      return device.touching == touches;
    case POINTER_FLAG_UP:
      return device.touching && !touches;
    default:
      return false;
  }
}

BOOL WINAPI inject(HANDLE handle, const Record* record, UINT32 count) {
  Device& device = *static_cast<Device*>(handle);
  const POINTER_PEN_INFO& pen = record->pen;
  const POINTER_INFO& pointer = pen.pointerInfo;
  if (count != 1 || record->type != PT_PEN || pointer.pointerType != PT_PEN ||
      pen.pressure > 1024 || std::abs(pen.tiltX) > 90 || std::abs(pen.tiltY) > 90) {
    return refuse(FALSE, "A pen sample is out of range");
  }
  if (!follows(device, pointer.pointerFlags)) return refuse(FALSE, "A pen sample is out of turn");
  device.touching = (pointer.pointerFlags & POINTER_FLAG_INCONTACT) != 0;
  const RECT screen = virtual_screen();
  report("pen",
         {{"flags", pointer.pointerFlags},
          {"at", {screen.left + pointer.ptPixelLocation.x, screen.top + pointer.ptPixelLocation.y}},
          {"pressure", pen.penMask & PEN_MASK_PRESSURE ? pen.pressure : 0},
          {"tilt",
           {pen.penMask & PEN_MASK_TILT_X ? pen.tiltX : 0,
            pen.penMask & PEN_MASK_TILT_Y ? pen.tiltY : 0}}});
  return TRUE;
}

void WINAPI destroy_device(HANDLE handle) {
  delete static_cast<Device*>(handle);
  report("pen-destroyed");
}

void install() {
  replace_import("CreateSyntheticPointerDevice", create_device);
  replace_import("InjectSyntheticPointerInput", inject);
  replace_import("DestroySyntheticPointerDevice", destroy_device);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
