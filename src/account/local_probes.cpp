#include "account/local_probes.h"

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mftransform.h>
#include <wtsapi32.h>

#include <array>
#include <bit>

#include "base/com.h"
#include "base/process.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr UINT kNvidiaVendorId = 0x10DE;
constexpr GUID kHevcMainProfile = {
    0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}};

bool runs_at_console(DWORD processId) {
  DWORD session = 0;
  return ProcessIdToSessionId(processId, &session) && session != 0 &&
         session == WTSGetActiveConsoleSessionId();
}

DesktopHandle open_screen_saver_desktop() {
  DesktopHandle desktop(OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  std::array<wchar_t, 128> name{};
  const bool is_screen_saver_desktop =
      desktop &&
      GetUserObjectInformationW(desktop.get(), UOI_NAME, name.data(), sizeof name, nullptr) &&
      (equal_ignoring_case(name.data(), L"Screen-saver") ||
       equal_ignoring_case(name.data(), L"ScreenSaver"));
  return is_screen_saver_desktop ? std::move(desktop) : DesktopHandle();
}

bool screen_saver_dismissible(const std::stop_token& stop) {
  BOOL running = FALSE;
  BOOL secure = TRUE;
  return !stop.stop_requested() && open_screen_saver_desktop() &&
         SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0) && running &&
         SystemParametersInfoW(SPI_GETSCREENSAVESECURE, 0, &secure, 0) && !secure &&
         console_session_interactive();
}

bool is_screen_saver_window(HWND window) {
  constexpr std::wstring_view kSuffix = L".scr";
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (!IsWindowVisible(window) || !runs_at_console(processId)) return false;
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  std::array<wchar_t, MAX_PATH> image{};
  DWORD length = MAX_PATH;
  return process && QueryFullProcessImageNameW(process.get(), 0, image.data(), &length) &&
         length > kSuffix.size() &&
         equal_ignoring_case(image.data() + length - kSuffix.size(), kSuffix);
}

BOOL CALLBACK screen_saver_running(HWND window, LPARAM found) {
  if (!is_screen_saver_window(window)) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

bool has_hevc_transform() {
  constexpr UINT32 kAllKindsSorted = 0x7F;
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_HEVC};
  ComMemory<IMFActivate**> found;
  UINT32 count = 0;
  if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, kAllKindsSorted, &input, nullptr, found.put(),
                       &count))) {
    return false;
  }
  for (UINT32 index = 0; index < count; ++index) found.get()[index]->Release();
  return count > 0;
}

bool decodes_hevc(IDXGIAdapter1* adapter) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11VideoDevice> video;
  BOOL supported = FALSE;
  return SUCCEEDED(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                     D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                                     D3D11_SDK_VERSION, &device, nullptr, nullptr)) &&
         SUCCEEDED(device.As(&video)) &&
         SUCCEEDED(
             video->CheckVideoDecoderFormat(&kHevcMainProfile, DXGI_FORMAT_NV12, &supported)) &&
         supported;
}

}  // namespace

std::optional<ConsoleSessionIdentity> console_session_identity() {
  const DWORD session = WTSGetActiveConsoleSessionId();
  TOKEN_STATISTICS token;
  DWORD bytes = 0;
  Owned<wchar_t*, WTSFreeMemory> buffer;
  if (!runs_at_console(GetCurrentProcessId()) ||
      !GetTokenInformation(GetCurrentProcessToken(), TokenStatistics, &token, sizeof token,
                           &bytes) ||
      !WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSSessionInfoEx,
                                   buffer.put(), &bytes) ||
      bytes < sizeof(WTSINFOEXW)) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const WTSINFOEXW*>(buffer.get());
  const WTSINFOEX_LEVEL1_W& details = info->Data.WTSInfoExLevel1;
  const bool locked = details.SessionFlags == WTS_SESSIONSTATE_LOCK;
  // The console may have changed hands while we asked.
  if (info->Level != 1 || details.SessionId != session || details.SessionState != WTSActive ||
      details.UserName[0] == L'\0' || details.LogonTime.QuadPart <= 0 ||
      WTSGetActiveConsoleSessionId() != session ||
      (!locked && details.SessionFlags != WTS_SESSIONSTATE_UNLOCK)) {
    return std::nullopt;
  }
  return ConsoleSessionIdentity{session, std::bit_cast<std::uint64_t>(token.AuthenticationId),
                                locked, details.LogonTime.QuadPart};
}

bool console_session_locked() {
  const auto console = console_session_identity();
  return console && console->locked;
}

bool console_session_interactive() {
  // Nobody is signed in at the sign-in screen: its desktop is there when it is the input one.
  if (machine_mode()) return runs_at_console(GetCurrentProcessId()) && is_expected_input_desktop();
  const auto console = console_session_identity();
  return console && !console->locked;
}

bool local_desktop_usable() { return console_session_interactive() && is_expected_input_desktop(); }

bool dismiss_screen_saver(const std::stop_token& stop) {
  const DesktopHandle desktop = open_screen_saver_desktop();
  if (!desktop || !screen_saver_dismissible(stop)) return false;
  HWND window = nullptr;
  EnumDesktopWindows(desktop.get(), screen_saver_running, reinterpret_cast<LPARAM>(&window));
  return window && screen_saver_dismissible(stop) && PostMessageW(window, WM_CLOSE, 0, 0);
}

bool hevc_decode_available() {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) return false;
  const bool transformFound = has_hevc_transform();
  ComPtr<IDXGIAdapter1> adapter;
  for (UINT index = 0; SUCCEEDED(factory->EnumAdapters1(index, adapter.ReleaseAndGetAddressOf()));
       ++index) {
    DXGI_ADAPTER_DESC1 description;
    // NVIDIA's own decoder needs no transform.
    if (SUCCEEDED(adapter->GetDesc1(&description)) &&
        !(description.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) &&
        (transformFound || description.VendorId == kNvidiaVendorId) &&
        decodes_hevc(adapter.Get())) {
      return true;
    }
  }
  return false;
}

std::future<bool> probe_hevc_decode() {
  return std::async(std::launch::async, [] {
    const ComApartment apartment;
    return hevc_decode_available();
  });
}

std::string computer_name() {
  std::array<wchar_t, 80> name{};
  DWORD length = name.size();
  return GetComputerNameW(name.data(), &length) && length > 0 ? wide_to_utf8(name.data())
                                                              : "Windows PC";
}

}  // namespace pelmar
