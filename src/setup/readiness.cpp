#include "setup/readiness.h"

#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <netfw.h>
#include <netlistmgr.h>

#include "base/com.h"
#include "base/handles.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr HRESULT kNoDefaultEndpoint = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr std::uint8_t kNoSystemBattery = 128;

std::int32_t yes_no(bool value) { return value ? 1 : 2; }

std::int32_t input_desktop_state() {
  const DesktopHandle desktop(OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  if (!desktop) return 2;
  wchar_t name[128] = {};
  if (!GetUserObjectInformationW(desktop.get(), UOI_NAME, name, sizeof name, nullptr)) return 0;
  return yes_no(CompareStringOrdinal(name, -1, L"Default", -1, TRUE) == CSTR_EQUAL);
}

BOOL CALLBACK count_monitor(HMONITOR, HDC, LPRECT, LPARAM count) {
  ++*reinterpret_cast<std::int32_t*>(count);
  return TRUE;
}

void probe_power(ReadinessProbe& probe) {
  SYSTEM_POWER_STATUS status{};
  if (!GetSystemPowerStatus(&status)) return;
  probe.power = status.ACLineStatus == 1 ? 1 : status.ACLineStatus == 0 ? 2 : 0;
  if (!(status.BatteryFlag & kNoSystemBattery) && status.BatteryLifePercent <= 100) {
    probe.batteryPercent = status.BatteryLifePercent;
  }
}

void probe_sound(ReadinessProbe& probe) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&enumerator)))) {
    return;
  }
  ComPtr<IMMDevice> endpoint;
  const HRESULT found = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint);
  if (found == kNoDefaultEndpoint) {
    probe.audioOutput = 2;
    return;
  }
  if (FAILED(found) || !endpoint) return;
  probe.audioOutput = 1;
  ComPtr<IAudioEndpointVolume> volume;
  if (FAILED(endpoint->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_INPROC_SERVER, nullptr,
                                reinterpret_cast<void**>(volume.GetAddressOf())))) {
    return;
  }
  BOOL muted = FALSE;
  if (SUCCEEDED(volume->GetMute(&muted))) probe.audioMuted = yes_no(muted);
}

void probe_network(ReadinessProbe& probe) {
  ComPtr<INetworkListManager> networks;
  if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                              IID_PPV_ARGS(&networks)))) {
    return;
  }
  VARIANT_BOOL connected = VARIANT_FALSE;
  if (SUCCEEDED(networks->IsConnected(&connected))) {
    probe.network = yes_no(connected != VARIANT_FALSE);
  }
  VARIANT_BOOL internet = VARIANT_FALSE;
  if (SUCCEEDED(networks->IsConnectedToInternet(&internet))) {
    probe.internet = yes_no(internet != VARIANT_FALSE);
  }
}

void probe_firewall(ReadinessProbe& probe) {
  ComPtr<INetFwPolicy2> policy;
  if (FAILED(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&policy)))) {
    return;
  }
  long current = 0;
  if (FAILED(policy->get_CurrentProfileTypes(&current)) || current == 0) return;
  bool allOn = true;
  for (const NET_FW_PROFILE_TYPE2 profile :
       {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
    if (!(current & profile)) continue;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (FAILED(policy->get_FirewallEnabled(profile, &enabled))) return;
    allOn = allOn && enabled != VARIANT_FALSE;
  }
  probe.firewall = yes_no(allOn);
}

std::wstring screen_text(const ReadinessProbe& probe) {
  switch (probe.inputDesktop) {
    case 1:
      return localize(L"화면 · 모니터 ") + std::to_wstring(probe.monitorCount) +
             localize(L"개 감지\n영상 전송은 접속 후 확인해요.");
    case 2:
      return localize(L"화면 · Windows 잠금 또는 보안 화면\n일반 바탕 화면으로 돌아와 주세요.");
    default:
      return localize(L"화면 · 상태를 확인하지 못했어요.\n상태를 다시 확인해 주세요.");
  }
}

std::wstring sound_text(const ReadinessProbe& probe) {
  if (probe.audioOutput == 2) {
    return localize(L"소리 · 기본 출력 장치 없음\nWindows에서 출력 장치를 선택하세요.");
  }
  if (probe.audioOutput != 1) return localize(L"소리 · 출력 상태를 확인하지 못했어요.");
  switch (probe.audioMuted) {
    case 1:
      return localize(
          L"소리 · 기본 출력이 음소거 상태예요.\n소리가 필요하면 소리 설정을 확인하세요.");
    case 2:
      return localize(
          L"소리 · 기본 출력 장치 감지\n연결된 기기에서 소리가 들리는지는 별도 확인해요.");
    default:
      return localize(L"소리 · 출력 장치 감지, 음소거 상태 미확인");
  }
}

std::wstring network_text(const ReadinessProbe& probe) {
  if (probe.internet == 1) {
    return localize(L"네트워크 · Windows 인터넷 연결 감지\n계정 접속 상태는 홈에서 확인하세요.");
  }
  switch (probe.network) {
    case 1:
      return localize(L"네트워크 · 로컬 연결, 인터넷 미확인\n계정 접속에는 인터넷이 필요해요.");
    case 2:
      return localize(L"네트워크 · 연결이 감지되지 않았어요.\nWi-Fi 또는 유선 연결을 확인하세요.");
    default:
      return localize(L"네트워크 · 상태를 확인하지 못했어요.");
  }
}

std::wstring firewall_text(const ReadinessProbe& probe) {
  switch (probe.firewall) {
    case 1:
      return localize(L"방화벽 · 현재 프로필의 로컬 설정 켜짐\n앱별 허용과 조직 정책은 별도예요.");
    case 2:
      return localize(
          L"방화벽 · 꺼진 로컬 프로필이 있어요.\n보안을 끄지 않고 앱 허용을 확인하세요.");
    default:
      return localize(
          L"방화벽 · 로컬 설정을 확인하지 못했어요.\nWindows 보안에서 확인할 수 있어요.");
  }
}

std::wstring power_text(const ReadinessProbe& probe) {
  std::wstring text = probe.power == 1   ? localize(L"전원 · 전원에 연결되어 있어요.")
                      : probe.power == 2 ? localize(L"전원 · 배터리로 사용 중이에요.")
                                         : localize(L"전원 · 전원 공급 상태 미확인");
  if (probe.batteryPercent >= 0) text += L" (" + std::to_wstring(probe.batteryPercent) + L"%)";
  return text + localize(L"\n잠금·덮개 동작은 Windows 설정을 따라요.");
}

}  // namespace

ReadinessProbe probe_readiness() {
  ReadinessProbe probe;
  probe.inputDesktop = input_desktop_state();
  EnumDisplayMonitors(nullptr, nullptr, count_monitor,
                      reinterpret_cast<LPARAM>(&probe.monitorCount));
  probe_power(probe);
  probe_sound(probe);
  probe_network(probe);
  probe_firewall(probe);
  return probe;
}

std::array<std::wstring, 5> readiness_texts(const ReadinessProbe& probe) {
  return {screen_text(probe), sound_text(probe), network_text(probe), firewall_text(probe),
          power_text(probe)};
}

std::array<std::wstring, 5> probe_input_desktop() {
  ReadinessProbe probe;
  {
    const ComApartment apartment(COINIT_MULTITHREADED);
    try {
      probe = probe_readiness();
    } catch (...) {
      probe = {};
    }
  }
  return readiness_texts(probe);
}

}  // namespace pelmar
