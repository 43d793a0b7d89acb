/*
 * The function's static makes the first call start GDI+ and later calls return that same outcome,
 * a failure included, for which the token 0 stands.
 */
#include "capture/gdiplus_session.h"

#include <objidl.h>
// GDI+ needs the header above first.
#include <gdiplus.h>

#include "base/handles.h"

namespace pelmar {

bool start_gdiplus() {
  static const Owned<ULONG_PTR, Gdiplus::GdiplusShutdown> session = [] {
    const Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    const bool started = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    return Owned<ULONG_PTR, Gdiplus::GdiplusShutdown>(started ? token : 0);
  }();
  return static_cast<bool>(session);
}

}  // namespace pelmar
