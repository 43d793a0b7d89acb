#include "host/input/virtual_pad.h"

#include <windows.h>

#include <xinput.h>

#include <optional>

#include "base/clock.h"
#include "base/handles.h"
#include "base/paths.h"

namespace pelmar {
namespace {

constexpr std::uint32_t kVigemSuccess = 0x2000'0000;
constexpr Seconds kVisibleWithin{1};
constexpr DWORD kPollIntervalMs = 5;

Library load_client() {
  const Path program = executable_path();
  if (program.empty()) return {};
  // Never by name alone: the process may run elevated, and the search path is the user's.
  return Library(LoadLibraryExW((program.parent_path() / L"ViGEmClient.dll").c_str(), nullptr,
                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// The operations in use. Clients and targets are opaque.
struct VigemApi {
  template <typename Function>
  Function* find(const Library& library, const char* name) {
    Function* function = find_function<Function>(library.get(), name);
    complete = complete && function;
    return function;
  }

  using Allocate = void*();
  using Release = void(void*);
  using Connect = std::uint32_t(void* client);
  using Attach = std::uint32_t(void* client, void* target);
  using Update = std::uint32_t(void* client, void* target, PadReport);
  using UserIndex = std::uint32_t(void* client, void* target, ULONG* index);
  using GetState = DWORD WINAPI(DWORD index, XINPUT_STATE*);

  bool complete = true;
  Library client = load_client();
  Library xinput{LoadLibraryExW(L"xinput1_4.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
  Allocate* allocateClient = find<Allocate>(client, "vigem_alloc");
  Release* freeClient = find<Release>(client, "vigem_free");
  Connect* connect = find<Connect>(client, "vigem_connect");
  Release* disconnect = find<Release>(client, "vigem_disconnect");
  Allocate* allocateTarget = find<Allocate>(client, "vigem_target_x360_alloc");
  Release* freeTarget = find<Release>(client, "vigem_target_free");
  Attach* add = find<Attach>(client, "vigem_target_add");
  Attach* remove = find<Attach>(client, "vigem_target_remove");
  Update* update = find<Update>(client, "vigem_target_x360_update");
  UserIndex* userIndex = find<UserIndex>(client, "vigem_target_x360_get_user_index");
  GetState* getState = find<GetState>(xinput, "XInputGetState");
};

// Loaded once and kept: the client library runs threads of its own.
const VigemApi& vigem() {
  static const auto* const api = new VigemApi;
  return *api;
}

class BusConnection {
 public:
  BusConnection()
      : client_(vigem().complete ? vigem().allocateClient() : nullptr),
        connected_(client_ && vigem().connect(client_) == kVigemSuccess) {}
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection() {
    if (connected_) vigem().disconnect(client_);
    if (client_) vigem().freeClient(client_);
  }

  bool connected() const { return connected_; }
  void* get() const { return client_; }

 private:
  void* const client_;
  const bool connected_;
};

class VigemPad final : public VirtualPad {
 public:
  VigemPad()
      : target_(bus_.connected() ? vigem().allocateTarget() : nullptr),
        added_(target_ && vigem().add(bus_.get(), target_) == kVigemSuccess) {}
  ~VigemPad() override {
    if (added_) vigem().remove(bus_.get(), target_);
    if (target_) vigem().freeTarget(target_);
  }

  bool update(const PadReport& report) override {
    return vigem().update(bus_.get(), target_, report) == kVigemSuccess;
  }

  bool confirmVisible() {
    if (!added_) return false;
    const TimePoint deadline = monotonic_now() + kVisibleWithin;
    const auto index = awaitUserIndex(deadline);
    while (index && monotonic_now() < deadline) {
      // A new pad reads as off-centre until it has reported a change, so make one.
      if (!update({.leftX = 1})) return false;
      Sleep(1);
      if (!update({})) return false;
      Sleep(kPollIntervalMs);
      if (readsNeutral(*index)) return true;
    }
    return false;
  }

 private:
  std::optional<ULONG> awaitUserIndex(TimePoint deadline) {
    for (; monotonic_now() < deadline; Sleep(kPollIntervalMs)) {
      ULONG index = XUSER_MAX_COUNT;
      if (vigem().userIndex(bus_.get(), target_, &index) == kVigemSuccess &&
          index < XUSER_MAX_COUNT) {
        return index;
      }
    }
    return std::nullopt;
  }

  static bool readsNeutral(ULONG index) {
    XINPUT_STATE state{};
    return vigem().getState(index, &state) == ERROR_SUCCESS &&
           std::bit_cast<PadReport>(state.Gamepad) == PadReport{};
  }

  BusConnection bus_;
  void* const target_;
  const bool added_;
};

class VigemBus final : public PadBus {
 public:
  bool available() override { return BusConnection().connected(); }

  std::unique_ptr<VirtualPad> plug() override {
    auto pad = std::make_unique<VigemPad>();
    return pad->confirmVisible() ? std::move(pad) : nullptr;
  }
};

}  // namespace

std::unique_ptr<PadBus> make_vigem_bus() { return std::make_unique<VigemBus>(); }

}  // namespace pelmar
