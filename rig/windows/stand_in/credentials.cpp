// The user's Windows password, the machine's lockout policy and Windows Hello.
// Settings: "windows-password" ("pelmar-rig"): the user's password, "" for none;
// "lockout-threshold" (0), "lockout-window" (1800 s) and "lockout-duration" (the window; 0 locks
// until an administrator unlocks): the account lockout policy; "windows-hello" ({}):
// {"available": bool, "answer": "verified", "canceled" or "wait"}; "windows-build" (19045): the
// Windows build.
// Events: "logon" {user, result}, "account-locked" {}, "windows-hello-dialog" {message,
// foreground}.
// Kept: "logon-failures" {count, last, lockedAt}: the wrong passwords counted towards the lockout,
// the last one's time and the lockout's start (milliseconds since 1601), for every process.
//
// Wine takes any password. Here LogonUserW checks it as Windows does. A blank password is refused
// with ERROR_ACCOUNT_RESTRICTION even when it is the right one ("Accounts: Limit local account
// use of blank passwords to console logon only", on by default, allows it only at the console's
// own sign-in). Wrong passwords lock the account at the threshold (USER_MODALS_INFO_3:
// usrmod3_lockout_observation_window "Specifies the maximum time, in seconds, that can elapse
// between any two failed logon attempts before lockout occurs", so a longer pause starts the count
// again; usrmod3_lockout_duration "Specifies, in seconds, how long a locked account remains
// locked before it is automatically unlocked"); a locked account refuses even the right password
// with ERROR_ACCOUNT_LOCKED_OUT, and a right password clears the count. So a program that spends
// more than the policy shows it.
//
// IUserConsentVerifierInterop: "Minimum supported client: Windows Build 22000"; before that the
// verifier's factory does not have it, and a desktop program has no dialog to show.
#include <windows.h>

#include <inspectable.h>
#include <lm.h>
#include <winstring.h>

#include <cstdint>
#include <string>

#include "rig/windows/stand_in/com_object.h"
#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"
#include "rig/windows/stand_in/wide_text.h"

namespace stand_in::consent {

// The binary interface of Windows.Security.Credentials.UI.UserConsentVerifier.
struct IAsyncInfo : IInspectable {
  virtual HRESULT WINAPI get_Id(UINT32* id) = 0;
  virtual HRESULT WINAPI get_Status(int* status) = 0;
  virtual HRESULT WINAPI get_ErrorCode(HRESULT* code) = 0;
  virtual HRESULT WINAPI Cancel() = 0;
  virtual HRESULT WINAPI Close() = 0;
};

struct IOperation : IInspectable {
  virtual HRESULT WINAPI put_Completed(IUnknown* handler) = 0;
  virtual HRESULT WINAPI get_Completed(IUnknown** handler) = 0;
  virtual HRESULT WINAPI GetResults(int* result) = 0;
};

// AsyncOperationCompletedHandler<T>::Invoke, whatever T.
struct ICompletedHandler : IUnknown {
  virtual HRESULT WINAPI Invoke(IOperation* operation, int status) = 0;
};

struct IVerifierStatics : IInspectable {
  virtual HRESULT WINAPI CheckAvailabilityAsync(IOperation** operation) = 0;
  virtual HRESULT WINAPI RequestVerificationAsync(HSTRING message, IOperation** operation) = 0;
};

struct IVerifierInterop : IInspectable {
  virtual HRESULT WINAPI RequestVerificationForWindowAsync(HWND window, HSTRING message, REFIID id,
                                                           void** operation) = 0;
};

}  // namespace stand_in::consent

// clang-format off
__CRT_UUID_DECL(stand_in::consent::IAsyncInfo,
                0x00000036, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
// Each operation answers its own kind's IID as well.
__CRT_UUID_DECL(stand_in::consent::IOperation,
                0xfd596ffd, 0x2318, 0x558f, 0x9d, 0xbe, 0xd2, 0x1d, 0xf4, 0x37, 0x64, 0xa5)
__CRT_UUID_DECL(stand_in::consent::IVerifierStatics,
                0xaf4f3f91, 0x564c, 0x4ddc, 0xb8, 0xb8, 0x97, 0x34, 0x47, 0x62, 0x7c, 0x8c)
__CRT_UUID_DECL(stand_in::consent::IVerifierInterop,
                0x39e050c3, 0x4e74, 0x441a, 0x8d, 0xc0, 0xb8, 0x11, 0x04, 0xdf, 0x94, 0x9c)
// clang-format on

namespace stand_in {
namespace {

using namespace consent;

// IAsyncOperation<UserConsentVerifierAvailability> and <UserConsentVerificationResult>.
constexpr GUID kAvailabilityOperation = {
    0xddd384f3, 0xd818, 0x5d83, {0xab, 0x4b, 0x32, 0x11, 0x9c, 0x28, 0x58, 0x7c}};
constexpr GUID kVerificationOperation = {
    0xfd596ffd, 0x2318, 0x558f, {0x9d, 0xbe, 0xd2, 0x1d, 0xf4, 0x37, 0x64, 0xa5}};

enum Status : int { started = 0, completed = 1, canceled = 2 };
constexpr int kAvailable = 0;
constexpr int kDeviceNotPresent = 1;
constexpr int kVerified = 0;
constexpr int kCanceled = 6;

template <typename... Interfaces>
class RuntimeObject : public ComObject<Interfaces...> {
 public:
  HRESULT WINAPI GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT WINAPI GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  bool isBaseOfFirst(REFIID id) const override { return id == __uuidof(IInspectable); }
};

// An operation whose outcome the scenario decides: at once for the availability, through
// "windows-hello" for the dialog.
class Operation final : public RuntimeObject<IOperation, IAsyncInfo> {
 public:
  Operation(GUID kind, bool dialog) : kind_(kind), dialog_(dialog) {}

  HRESULT WINAPI QueryInterface(REFIID id, void** object) override {
    if (id == __uuidof(IOperation) && kind_ != id) return E_NOINTERFACE;
    if (id == kind_) {
      *object = static_cast<IOperation*>(this);
      AddRef();
      return S_OK;
    }
    return RuntimeObject::QueryInterface(id, object);
  }

  HRESULT WINAPI put_Completed(IUnknown* handler) override {
    if (!handler) return refuse(E_POINTER, "A null completion handler");
    handler_ = handler;
    if (status() != started) complete();
    return S_OK;
  }
  HRESULT WINAPI get_Completed(IUnknown** handler) override {
    *handler = ComPtr<IUnknown>(handler_).Detach();
    return S_OK;
  }
  HRESULT WINAPI GetResults(int* result) override {
    const int now = status();
    if (now == started)
      return refuse(static_cast<HRESULT>(0x8000000E), "Results of a running operation");
    if (!dialog_) {
      *result = setting("windows-hello", Json::object()).value("available", false)
                    ? kAvailable
                    : kDeviceNotPresent;
    } else {
      *result = now == completed && answer() == "verified" ? kVerified : kCanceled;
      report("windows-hello-result", {{"verified", *result == kVerified}});
    }
    return S_OK;
  }

  HRESULT WINAPI get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT WINAPI get_Status(int* value) override {
    *value = status();
    if (*value != started) complete();
    return S_OK;
  }
  HRESULT WINAPI get_ErrorCode(HRESULT* code) override {
    *code = S_OK;
    return S_OK;
  }
  HRESULT WINAPI Cancel() override {
    if (dialog_ && !cancelled_) report("windows-hello-cancelled");
    cancelled_ = true;
    return S_OK;
  }
  HRESULT WINAPI Close() override { return S_OK; }

 private:
  static std::string answer() {
    return setting("windows-hello", Json::object()).value("answer", std::string("wait"));
  }

  int status() const {
    if (cancelled_) return canceled;
    if (!dialog_) return completed;
    return answer() == "wait" ? started : completed;
  }

  void complete() {
    if (!handler_ || done_) return;
    done_ = true;
    // The handler is the delegate type of this operation's result, whose Invoke comes first.
    static_cast<ICompletedHandler*>(handler_.Get())->Invoke(this, status());
  }

  GUID kind_;
  bool dialog_;
  ComPtr<IUnknown> handler_;
  bool cancelled_ = false;
  bool done_ = false;
};

constexpr int kInteropBuild = 22000;

class Verifier final : public RuntimeObject<IVerifierStatics, IVerifierInterop> {
 public:
  HRESULT WINAPI QueryInterface(REFIID id, void** object) override {
    if (id == __uuidof(IVerifierInterop) && setting("windows-build", 19045) < kInteropBuild) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    return RuntimeObject::QueryInterface(id, object);
  }

  HRESULT WINAPI CheckAvailabilityAsync(IOperation** operation) override {
    return hand_out(make<Operation>(kAvailabilityOperation, false), operation);
  }
  HRESULT WINAPI RequestVerificationAsync(HSTRING, IOperation**) override {
    return refuse(E_ACCESSDENIED, "A consent dialog without an owner window from a desktop app");
  }
  HRESULT WINAPI RequestVerificationForWindowAsync(HWND window, HSTRING message, REFIID id,
                                                   void** operation) override {
    if (!IsWindow(window)) return refuse(E_INVALIDARG, "A consent dialog for no window");
    if (id != kVerificationOperation) return refuse(E_NOINTERFACE, "A consent dialog's wrong IID");
    const wchar_t* text = WINE_FUNCTION("combase.dll", WindowsGetStringRawBuffer)(message, nullptr);
    report("windows-hello-dialog", {{"message", wide_to_utf8(text ? text : L"")},
                                    {"foreground", GetForegroundWindow() == window}});
    const ComPtr<Operation> created = make<Operation>(kVerificationOperation, true);
    *operation = static_cast<IOperation*>(ComPtr<Operation>(created).Detach());
    return S_OK;
  }
};

decltype(RoGetActivationFactory)* otherFactories;

HRESULT WINAPI get_activation_factory(HSTRING className, REFIID id, void** factory) {
  const wchar_t* name = WINE_FUNCTION("combase.dll", WindowsGetStringRawBuffer)(className, nullptr);
  if (!name || std::wstring_view(name) != L"Windows.Security.Credentials.UI.UserConsentVerifier") {
    return (otherFactories ? otherFactories : WINE_FUNCTION("combase.dll", RoGetActivationFactory))(
        className, id, factory);
  }
  APTTYPE apartment{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&apartment, &qualifier))) {
    return refuse(CO_E_NOTINITIALIZED, "A runtime class outside an apartment");
  }
  return make<Verifier>()->QueryInterface(id, factory);
}

std::int64_t now_ms() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) /
                                   10'000);
}

std::int64_t lockout_window_seconds() { return setting("lockout-window", 1800); }
std::int64_t lockout_duration_seconds() {
  return setting("lockout-duration", lockout_window_seconds());
}

// The account's standing after one logon with `password`; keeps the count for every process.
DWORD judge_logon(const std::string& password) {
  const int threshold = setting("lockout-threshold", 0);
  const std::string expected = setting("windows-password", std::string("pelmar-rig"));
  Json failures = setting("logon-failures", Json::object());
  const std::int64_t now = now_ms();
  if (failures.value("lockedAt", Json()).is_number()) {
    // A duration of 0 keeps the account locked until an administrator unlocks it.
    const std::int64_t duration = lockout_duration_seconds();
    if (duration == 0 || now - failures["lockedAt"].get<std::int64_t>() < duration * 1000)
      return ERROR_ACCOUNT_LOCKED_OUT;
    failures = Json::object();
  }
  if (failures.value("last", Json()).is_number() &&
      now - failures["last"].get<std::int64_t>() > lockout_window_seconds() * 1000) {
    failures = Json::object();
  }
  DWORD error = ERROR_SUCCESS;
  if (password != expected) {
    error = ERROR_LOGON_FAILURE;
    failures["count"] = failures.value("count", 0) + 1;
    failures["last"] = now;
    if (threshold > 0 && failures["count"] >= threshold) {
      failures["lockedAt"] = now;
      report("account-locked");
    }
  } else {
    failures = Json::object();
    if (password.empty()) error = ERROR_ACCOUNT_RESTRICTION;
  }
  keep("logon-failures", failures);
  return error;
}

BOOL WINAPI logon_user(const wchar_t* user, const wchar_t* domain, const wchar_t* password,
                       DWORD type, DWORD provider, HANDLE* token) {
  if (!user || !password || !token) return refuse(FALSE, "LogonUserW without a user or password");
  if (type != LOGON32_LOGON_INTERACTIVE || provider != LOGON32_PROVIDER_DEFAULT) {
    return refuse(FALSE, "A logon of another type than the rig knows");
  }
  (void)domain;
  const DWORD error = judge_logon(wide_to_utf8(password));
  report("logon", {{"user", wide_to_utf8(user)}, {"result", error}});
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // The logged-on user is this process's.
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return FALSE;
  const BOOL duplicated =
      DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, token);
  CloseHandle(own);
  return duplicated;
}

NET_API_STATUS WINAPI user_modals_get(const wchar_t* server, DWORD level, BYTE** buffer) {
  if (server || level != 3) return refuse(ERROR_INVALID_LEVEL, "Modals other than the lockout's");
  void* memory = nullptr;
  const NET_API_STATUS allocated =
      WINE_FUNCTION("netapi32.dll", NetApiBufferAllocate)(sizeof(USER_MODALS_INFO_3), &memory);
  if (allocated != NERR_Success) return allocated;
  auto* info = static_cast<USER_MODALS_INFO_3*>(memory);
  info->usrmod3_lockout_threshold = setting("lockout-threshold", 0);
  info->usrmod3_lockout_observation_window = static_cast<DWORD>(lockout_window_seconds());
  info->usrmod3_lockout_duration = static_cast<DWORD>(lockout_duration_seconds());
  *buffer = static_cast<BYTE*>(memory);
  return NERR_Success;
}

void install() {
  otherFactories = replace_import("RoGetActivationFactory", get_activation_factory);
  replace_import("LogonUserW", logon_user);
  replace_import("NetUserModalsGet", user_modals_get);
}

const Facility facility(install);

}  // namespace
}  // namespace stand_in
