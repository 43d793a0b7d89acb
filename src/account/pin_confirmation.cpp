#include "account/pin_confirmation.h"

#include <windows.h>

#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <chrono>
#include <thread>

#include "base/com.h"

// The binary interface of Windows.Security.Credentials.UI.UserConsentVerifier, which MinGW does
// not declare.
namespace pelmar::winrt {

enum AsyncStatus : int { asyncStarted = 0, asyncCompleted = 1, asyncCanceled = 2, asyncError = 3 };
enum UserConsentVerifierAvailability : int { availabilityAvailable = 0 };
enum UserConsentVerificationResult : int { verificationVerified = 0 };

struct IAsyncInfo : IInspectable {
  virtual HRESULT WINAPI get_Id(UINT32* id) = 0;
  virtual HRESULT WINAPI get_Status(AsyncStatus* status) = 0;
  virtual HRESULT WINAPI get_ErrorCode(HRESULT* code) = 0;
  virtual HRESULT WINAPI Cancel() = 0;
  virtual HRESULT WINAPI Close() = 0;
};

struct IAvailabilityOperation;

// AsyncOperationCompletedHandler<UserConsentVerifierAvailability>.
struct IAvailabilityHandler : IUnknown {
  virtual HRESULT WINAPI Invoke(IAvailabilityOperation* operation, AsyncStatus status) = 0;
};

// IAsyncOperation<UserConsentVerifierAvailability>.
struct IAvailabilityOperation : IInspectable {
  virtual HRESULT WINAPI put_Completed(IAvailabilityHandler* handler) = 0;
  virtual HRESULT WINAPI get_Completed(IAvailabilityHandler** handler) = 0;
  virtual HRESULT WINAPI GetResults(UserConsentVerifierAvailability* result) = 0;
};

// IAsyncOperation<UserConsentVerificationResult>.
struct IVerificationOperation : IInspectable {
  virtual HRESULT WINAPI put_Completed(IUnknown* handler) = 0;
  virtual HRESULT WINAPI get_Completed(IUnknown** handler) = 0;
  virtual HRESULT WINAPI GetResults(UserConsentVerificationResult* result) = 0;
};

struct IUserConsentVerifierStatics : IInspectable {
  virtual HRESULT WINAPI CheckAvailabilityAsync(IAvailabilityOperation** operation) = 0;
  virtual HRESULT WINAPI RequestVerificationAsync(HSTRING message,
                                                  IVerificationOperation** operation) = 0;
};

struct IUserConsentVerifierInterop : IInspectable {
  virtual HRESULT WINAPI RequestVerificationForWindowAsync(HWND window, HSTRING message, REFIID id,
                                                           void** operation) = 0;
};

}  // namespace pelmar::winrt

// clang-format off
__CRT_UUID_DECL(pelmar::winrt::IAsyncInfo,
                0x00000036, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
__CRT_UUID_DECL(pelmar::winrt::IAvailabilityHandler,
                0x28988174, 0xace2, 0x5c15, 0xa0, 0xdf, 0x58, 0x0a, 0x26, 0xd9, 0x42, 0x94)
__CRT_UUID_DECL(pelmar::winrt::IAvailabilityOperation,
                0xddd384f3, 0xd818, 0x5d83, 0xab, 0x4b, 0x32, 0x11, 0x9c, 0x28, 0x58, 0x7c)
__CRT_UUID_DECL(pelmar::winrt::IVerificationOperation,
                0xfd596ffd, 0x2318, 0x558f, 0x9d, 0xbe, 0xd2, 0x1d, 0xf4, 0x37, 0x64, 0xa5)
__CRT_UUID_DECL(pelmar::winrt::IUserConsentVerifierStatics,
                0xaf4f3f91, 0x564c, 0x4ddc, 0xb8, 0xb8, 0x97, 0x34, 0x47, 0x62, 0x7c, 0x8c)
__CRT_UUID_DECL(pelmar::winrt::IUserConsentVerifierInterop,
                0x39e050c3, 0x4e74, 0x441a, 0x8d, 0xc0, 0xb8, 0x11, 0x04, 0xdf, 0x94, 0x9c)
// clang-format on

namespace pelmar {
namespace {

constexpr std::wstring_view kVerifierClass = L"Windows.Security.Credentials.UI.UserConsentVerifier";
constexpr int kProbeSleeps = 125;
constexpr auto kProbeSleep = std::chrono::milliseconds(20);
constexpr DWORD kProbeWaitMs = 2000;
constexpr auto kLongestDialog = std::chrono::milliseconds(120'000);
constexpr DWORD kPumpMs = 50;

template <typename Interface>
ComPtr<Interface> verifier_factory() {
  HSTRING_HEADER header;
  HSTRING name = nullptr;
  ComPtr<Interface> factory;
  if (FAILED(WindowsCreateStringReference(
          kVerifierClass.data(), static_cast<UINT32>(kVerifierClass.size()), &header, &name)) ||
      FAILED(RoGetActivationFactory(name, __uuidof(Interface), &factory))) {
    return nullptr;
  }
  return factory;
}

// Sets an event when the probe's operation completes.
class CompletionEvent final : public winrt::IAvailabilityHandler {
 public:
  CompletionEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  virtual ~CompletionEvent() = default;

  HANDLE event() const { return event_.get(); }

  HRESULT WINAPI QueryInterface(REFIID id, void** object) override {
    *object = nullptr;
    if (id != __uuidof(IUnknown) && id != __uuidof(winrt::IAvailabilityHandler) &&
        id != __uuidof(IAgileObject)) {
      return E_NOINTERFACE;
    }
    *object = static_cast<winrt::IAvailabilityHandler*>(this);
    AddRef();
    return S_OK;
  }
  ULONG WINAPI AddRef() override { return ++references_; }
  ULONG WINAPI Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT WINAPI Invoke(winrt::IAvailabilityOperation*, winrt::AsyncStatus) override {
    SetEvent(event_.get());
    return S_OK;
  }

 private:
  // The handler's own, so that a completion after the probe gave up still finds it.
  Handle event_;
  std::atomic<ULONG> references_ = 1;
};

winrt::AsyncStatus status_of(IUnknown* operation) {
  ComPtr<winrt::IAsyncInfo> info;
  winrt::AsyncStatus status = winrt::asyncError;
  if (FAILED(operation->QueryInterface(IID_PPV_ARGS(&info))) || FAILED(info->get_Status(&status))) {
    return winrt::asyncError;
  }
  return status;
}

void cancel_operation(IUnknown* operation) {
  ComPtr<winrt::IAsyncInfo> info;
  if (SUCCEEDED(operation->QueryInterface(IID_PPV_ARGS(&info)))) info->Cancel();
}

int check_availability() {
  const ComApartment apartment(COINIT_MULTITHREADED);
  if (FAILED(apartment.result())) return 0;
  // The dialog needs the interop interface, which Windows has only from build 22000: without it
  // every confirmation would fail, so Windows Hello is not offered at all.
  if (!verifier_factory<winrt::IUserConsentVerifierInterop>()) return 0;
  const ComPtr<winrt::IUserConsentVerifierStatics> verifier =
      verifier_factory<winrt::IUserConsentVerifierStatics>();
  ComPtr<winrt::IAvailabilityOperation> operation;
  if (!verifier || FAILED(verifier->CheckAvailabilityAsync(&operation)) || !operation) return 0;
  ComPtr<CompletionEvent> handler;
  handler.Attach(new CompletionEvent());
  if (!handler->event() || FAILED(operation->put_Completed(handler.Get()))) return 0;
  const bool completed = WaitForSingleObject(handler->event(), kProbeWaitMs) == WAIT_OBJECT_0;
  if (!completed || status_of(operation.Get()) != winrt::asyncCompleted) {
    if (!completed) cancel_operation(operation.Get());
    return 0;
  }
  winrt::UserConsentVerifierAvailability availability{};
  return SUCCEEDED(operation->GetResults(&availability)) &&
                 availability == winrt::availabilityAvailable
             ? 1
             : 0;
}

int ask_for_consent(const PinConfirmation::State& state, const std::wstring& message) {
  const ComApartment apartment(COINIT_APARTMENTTHREADED);
  if (FAILED(apartment.result())) return 0;
  POINT cursor{};
  GetCursorPos(&cursor);
  MONITORINFO monitor{.cbSize = sizeof(MONITORINFO)};
  HMONITOR under = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
  if (!GetMonitorInfoW(under, &monitor)) return 0;
  const RECT& area = monitor.rcWork;
  HWND owner =
      CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"STATIC", L"Pelmar", WS_POPUP | WS_VISIBLE,
                      (area.left + area.right) / 2, (area.top + area.bottom) / 2, 1, 1, nullptr,
                      nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!owner) return 0;
  const struct Window {
    HWND handle;
    ~Window() { DestroyWindow(handle); }
  } window{owner};
  SetForegroundWindow(owner);

  const ComPtr<winrt::IUserConsentVerifierInterop> verifier =
      verifier_factory<winrt::IUserConsentVerifierInterop>();
  HSTRING text = nullptr;
  if (!verifier ||
      FAILED(WindowsCreateString(message.c_str(), static_cast<UINT32>(message.size()), &text))) {
    return 0;
  }
  ComPtr<winrt::IVerificationOperation> operation;
  const HRESULT asked = verifier->RequestVerificationForWindowAsync(
      owner, text, __uuidof(winrt::IVerificationOperation), &operation);
  WindowsDeleteString(text);
  if (FAILED(asked) || !operation) return 0;

  const auto began = std::chrono::steady_clock::now();
  winrt::AsyncStatus status = winrt::asyncStarted;
  while ((status = status_of(operation.Get())) == winrt::asyncStarted) {
    if (state.cancelled || std::chrono::steady_clock::now() - began > kLongestDialog) {
      cancel_operation(operation.Get());
      break;
    }
    // QS_ALLINPUT holds touch and pointer input too.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpMs, QS_ALLINPUT);
    MSG queued;
    while (PeekMessageW(&queued, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&queued);
      DispatchMessageW(&queued);
    }
  }
  if (state.cancelled || status != winrt::asyncCompleted) return 0;
  winrt::UserConsentVerificationResult result{};
  return SUCCEEDED(operation->GetResults(&result)) && result == winrt::verificationVerified ? 1 : 0;
}

}  // namespace

void probe_consent_availability(const std::shared_ptr<std::atomic<int>>& value) {
  int found = 0;
  try {
    found = check_availability();
  } catch (...) {
    found = 0;
  }
  *value = found;
}

void runConsentPrompt(const std::shared_ptr<PinConfirmation::State>& state, std::wstring message) {
  int result = 0;
  try {
    result = ask_for_consent(*state, message);
  } catch (...) {
    result = 0;
  }
  state->result = result;
}

bool PinConfirmation::available() {
  auto value = std::make_shared<std::atomic<int>>(-1);
  std::thread(probe_consent_availability, value).detach();
  for (int sleeps = 0; *value == -1 && sleeps < kProbeSleeps; ++sleeps) {
    std::this_thread::sleep_for(kProbeSleep);
  }
  return *value == 1;
}

void PinConfirmation::start(std::wstring message) {
  if (state_) state_->cancelled = true;
  state_ = std::make_shared<State>();
  std::thread(runConsentPrompt, state_, std::move(message)).detach();
}

std::optional<bool> PinConfirmation::poll() {
  if (!state_ || state_->result == -1) return std::nullopt;
  const bool verified = state_->result == 1;
  state_.reset();
  return verified;
}

void PinConfirmation::cancel() {
  if (state_) state_->cancelled = true;
  state_.reset();
}

}  // namespace pelmar
