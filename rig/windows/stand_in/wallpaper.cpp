// The shell's desktop wallpaper object, which Wine lacks: one monitor at (0, 0).
// Setting "wallpaper": {"path": a Windows path or "", "color": 0x00BBGGRR}.
#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

#include <string>

#include "rig/windows/stand_in/sparse_object.h"

namespace stand_in {
namespace {

// Answers the desktop wallpaper object's queries from the "wallpaper" setting. create_instance
// hands out a RigWallpaper for that class; its methods know a single monitor, by this path, which
// callers get from GetMonitorDevicePathAt and pass back to ask for its rectangle or wallpaper.
constexpr const wchar_t* kMonitor = L"\\\\?\\DISPLAY#RIG#1";

// COM callers free returned strings with CoTaskMemFree, so the copy has to come from
// CoTaskMemAlloc. The extra character is the terminator: "abc" takes four.
wchar_t* task_copy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Read afresh on each call, so a change shows at the next query. The fallback, red 0x99, green
// 0x66 and blue 0x33, serves only when the setting is absent; one that merely lacks "color" gives
// 0.
Json wallpaper() { return setting("wallpaper", {{"path", ""}, {"color", 0x00336699}}); }

struct RigWallpaper : SparseObject<RigWallpaper> {
  static void fill(void* object) {
    put_method(
        object, &IDesktopWallpaper::GetMonitorDevicePathCount,
        +[](RigWallpaper*, UINT* count) { return *count = 1, S_OK; });
    put_method(
        object, &IDesktopWallpaper::GetMonitorDevicePathAt,
        +[](RigWallpaper*, UINT index, LPWSTR* path) -> HRESULT {
          if (index != 0) return refuse(E_INVALIDARG, "A wallpaper monitor past the last");
          *path = task_copy(kMonitor);
          return S_OK;
        });
    put_method(
        object, &IDesktopWallpaper::GetMonitorRECT,
        +[](RigWallpaper*, LPCWSTR monitor, RECT* rect) -> HRESULT {
          if (std::wstring(monitor) != kMonitor) return E_INVALIDARG;
          *rect = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
          return S_OK;
        });
    put_method(
        object, &IDesktopWallpaper::GetWallpaper,
        +[](RigWallpaper*, LPCWSTR monitor, LPWSTR* path) -> HRESULT {
          // Null is tested first because a std::wstring cannot be built from it.
          if (!monitor || std::wstring(monitor) != kMonitor) return E_INVALIDARG;
          // Each char becomes one wchar_t without decoding, so the setting's path has to be ASCII.
          // No path gives an empty string, not null.
          const std::string file = wallpaper().value("path", "");
          *path = task_copy(std::wstring(file.begin(), file.end()));
          return S_OK;
        });
    put_method(
        object, &IDesktopWallpaper::GetBackgroundColor, +[](RigWallpaper*, COLORREF* color) {
          *color = wallpaper().value("color", 0u);
          return S_OK;
        });
  }
};

decltype(CoCreateInstance)* otherClasses;

HRESULT WINAPI create_instance(REFCLSID type, IUnknown* outer, DWORD context, REFIID id,
                               void** result) {
  // Other classes go to whatever install got back from replace_import, or to CoCreateInstance
  // while that is null.
  if (type == __uuidof(::DesktopWallpaper) && id == __uuidof(IDesktopWallpaper)) {
    return RigWallpaper::create(result);
  }
  return (otherClasses ? otherClasses : CoCreateInstance)(type, outer, context, id, result);
}

void install() { otherClasses = replace_import("CoCreateInstance", create_instance); }

const Facility facility(install);

}  // namespace
}  // namespace stand_in
