/*
 * Describes Windows' own objects to the compiler, which turns each method call into an index in
 * the object's function table. The base and the order of methods therefore decide what really
 * runs, and an added or moved line would call the wrong function without an error. In use, the
 * factories give the item and the pool, the pool gives the session and the frames, and a frame's
 * surface gives its texture. The identifiers at the end serve IID_PPV_ARGS and __uuidof; the frame
 * and the pool have none because they come straight out of method calls.
 */
#pragma once

#include <windows.h>

#include <dxgi.h>
#include <eventtoken.h>
#include <inspectable.h>

// The binary interface of Windows.Graphics.Capture, which MinGW does not declare. Methods stand in
// the order of their table, and those after the last one that Pelmar calls are left out.
namespace pelmar::winrt {

// Crosses the interface by value, so it must stay two 32-bit integers in this order.
struct SizeInt32 {
  INT32 width;
  INT32 height;
};

struct IClosable : IInspectable {
  // IUnknown and IInspectable fill three entries each, which puts the first method of such an
  // interface at index 6.
  virtual HRESULT WINAPI Close() = 0;
};

// TypedEventHandler<GraphicsCaptureItem, IInspectable>.
struct IItemClosedHandler : IUnknown {
  // Windows Runtime delegates derive from IUnknown alone, so Invoke() sits at index 3. With
  // IInspectable as the base, Windows would call the wrong entry.
  virtual HRESULT WINAPI Invoke(IInspectable* item, IInspectable* arguments) = 0;
};

struct IGraphicsCaptureItem : IInspectable {
  // Not called, but it holds index 6 and so keeps get_Size() at 7.
  virtual HRESULT WINAPI get_DisplayName(HSTRING* name) = 0;
  virtual HRESULT WINAPI get_Size(SizeInt32* size) = 0;
  virtual HRESULT WINAPI add_Closed(IItemClosedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT WINAPI remove_Closed(EventRegistrationToken token) = 0;
};

struct IGraphicsCaptureItemInterop : IUnknown {
  // Kept for its place: CreateForMonitor() has to be at index 4, after IUnknown's three entries
  // and this one.
  virtual HRESULT WINAPI CreateForWindow(HWND window, REFIID id, void** item) = 0;
  virtual HRESULT WINAPI CreateForMonitor(HMONITOR monitor, REFIID id, void** item) = 0;
};

struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT WINAPI StartCapture() = 0;
};

// A separate interface of the session object, reached by a query and not by inheritance, so its
// table starts anew after IInspectable.
struct IGraphicsCaptureSession2 : IInspectable {
  virtual HRESULT WINAPI get_IsCursorCaptureEnabled(boolean* enabled) = 0;
  virtual HRESULT WINAPI put_IsCursorCaptureEnabled(boolean enabled) = 0;
};

struct IGraphicsCaptureSessionStatics : IInspectable {
  virtual HRESULT WINAPI IsSupported(boolean* supported) = 0;
};

// Needs no methods, since it is just passed on to the frame pool.
struct IDirect3DDevice : IInspectable {};

// A classic COM interface without IInspectable, which leads from the runtime's surface to the
// Direct3D texture behind it.
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT WINAPI GetInterface(REFIID id, void** object) = 0;
};

struct IDirect3D11CaptureFrame : IInspectable {
  virtual HRESULT WINAPI get_Surface(IInspectable** surface) = 0;
  // Holds the entry between the two methods that are called.
  virtual HRESULT WINAPI get_SystemRelativeTime(INT64* time) = 0;
  virtual HRESULT WINAPI get_ContentSize(SizeInt32* size) = 0;
};

// DirectXPixelFormat, such as B8G8R8A8UIntNormalized or R16G16B16A16Float, has DXGI's numbers.
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT WINAPI Recreate(IDirect3DDevice* device, DXGI_FORMAT format, INT32 buffers,
                                  SizeInt32 size) = 0;
  virtual HRESULT WINAPI TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  // The handler's type is left general, as these two methods are here to keep
  // CreateCaptureSession() at index 10.
  virtual HRESULT WINAPI add_FrameArrived(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT WINAPI remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT WINAPI CreateCaptureSession(IGraphicsCaptureItem* item,
                                              IGraphicsCaptureSession** session) = 0;
};

struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  // The size is passed by value and the new pool comes back through the last argument, with a
  // reference that the caller owns.
  virtual HRESULT WINAPI CreateFreeThreaded(IDirect3DDevice* device, DXGI_FORMAT format,
                                            INT32 buffers, SizeInt32 size,
                                            IDirect3D11CaptureFramePool** pool) = 0;
};

}  // namespace pelmar::winrt

// clang-format off
__CRT_UUID_DECL(pelmar::winrt::IClosable,
                0x30d5a829, 0x7fa4, 0x4026, 0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e)
__CRT_UUID_DECL(pelmar::winrt::IItemClosedHandler,
                0xe9c610c0, 0xa68c, 0x5bd9, 0x80, 0x21, 0x85, 0x89, 0x34, 0x6e, 0xee, 0xe2)
__CRT_UUID_DECL(pelmar::winrt::IGraphicsCaptureItem,
                0x79c3f95b, 0x31f7, 0x4ec2, 0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60)
__CRT_UUID_DECL(pelmar::winrt::IGraphicsCaptureItemInterop,
                0x3628e81b, 0x3cac, 0x4c60, 0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56)
__CRT_UUID_DECL(pelmar::winrt::IGraphicsCaptureSession,
                0x814e42a9, 0xf70f, 0x4ad7, 0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d)
__CRT_UUID_DECL(pelmar::winrt::IGraphicsCaptureSession2,
                0x2c39ae40, 0x7d2e, 0x5044, 0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e)
__CRT_UUID_DECL(pelmar::winrt::IGraphicsCaptureSessionStatics,
                0x2224a540, 0x5974, 0x49aa, 0xb2, 0x32, 0x08, 0x82, 0x53, 0x6f, 0x4c, 0xb5)
__CRT_UUID_DECL(pelmar::winrt::IDirect3DDevice,
                0xa37624ab, 0x8d5f, 0x4650, 0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70)
__CRT_UUID_DECL(pelmar::winrt::IDirect3DDxgiInterfaceAccess,
                0xa9b3d012, 0x3df2, 0x4ee3, 0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1)
__CRT_UUID_DECL(pelmar::winrt::IDirect3D11CaptureFramePoolStatics2,
                0x589b103f, 0x6bbc, 0x5df5, 0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5)
// clang-format on
