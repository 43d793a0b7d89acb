// The virtual gamepad bus with its client library, and XInput's view of its one pad.
// Setting "gamepad-bus": true when the driver is installed.
// Events "pad-plugged", "pad-unplugged", and "pad" with each changed state.
#include <windows.h>

#include <xinput.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "rig/windows/stand_in/patch.h"
#include "rig/windows/stand_in/steering.h"

namespace stand_in {
namespace {

constexpr DWORD kSuccess = 0x2000'0000;
constexpr DWORD kBusNotFound = 0xE000'0001;
constexpr DWORD kNotReady = 0xE000'0003;

struct Client {
  bool connected = false;
  int targets = 0;
};

struct Target {
  Client* client = nullptr;
  // Windows needs a moment to give a new pad its index.
  int indexRefusals = 2;
  XINPUT_GAMEPAD last{};
};

std::mutex mutex;
// Empty while no pad is plugged. The mutex above guards it, since a program may poll XInput on one
// thread and update the pad on another.
std::optional<XINPUT_GAMEPAD> visible;

DWORD WINAPI get_state(DWORD index, XINPUT_STATE* state) {
  const std::scoped_lock lock(mutex);
  // Only index 0 can hold a pad; every other index reads as unplugged, whatever the bus does.
  if (index != 0 || !visible) return ERROR_DEVICE_NOT_CONNECTED;
  state->Gamepad = *visible;
  return ERROR_SUCCESS;
}

void show(std::optional<XINPUT_GAMEPAD> state) {
  const std::scoped_lock lock(mutex);
  visible = state;
}

void install() { replace_import("XInputGetState", get_state); }

const Facility facility(install);

}  // namespace

#define EXPORTED extern "C" __declspec(dllexport)

EXPORTED void* vigem_alloc() { return new Client; }

EXPORTED void vigem_free(Client* client) {
  if (client->connected) report_violation("A bus client was freed while connected");
  delete client;
}

EXPORTED DWORD vigem_connect(Client* client) {
  // Read anew at each attempt and false when unset, so without the setting a client finds no bus.
  client->connected = setting("gamepad-bus", false);
  return client->connected ? kSuccess : kBusNotFound;
}

EXPORTED void vigem_disconnect(Client* client) {
  // The teardown order is remove, disconnect, free. A step taken too early is reported but still
  // carried out.
  if (client->targets != 0) report_violation("A bus client was disconnected with a pad plugged");
  client->connected = false;
}

EXPORTED void* vigem_target_x360_alloc() { return new Target; }

EXPORTED void vigem_target_free(Target* target) {
  if (target->client) report_violation("A pad was freed while plugged");
  delete target;
}

EXPORTED DWORD vigem_target_add(Client* client, Target* target) {
  if (!client->connected || target->client)
    return refuse(kBusNotFound, "A pad was added out of turn");
  target->client = client;
  ++client->targets;
  // Until its first change, a new pad reads as off-centre.
  show(XINPUT_GAMEPAD{.sThumbLX = -3356, .sThumbLY = -1869});
  report("pad-plugged");
  return kSuccess;
}

EXPORTED DWORD vigem_target_remove(Client* client, Target* target) {
  // A target's client is null unless the pad is plugged, so one test refuses both an unplugged pad
  // and one that belongs to another client.
  if (target->client != client) return refuse(kNotReady, "A pad was removed that was not plugged");
  target->client = nullptr;
  --client->targets;
  show(std::nullopt);
  report("pad-unplugged");
  return kSuccess;
}

EXPORTED DWORD vigem_target_x360_update(Client* client, Target* target, XINPUT_GAMEPAD state) {
  if (target->client != client) return refuse(kNotReady, "A pad was updated that was not plugged");
  // An unchanged state raises no event. `last` starts as all zeros, so a first update of all zeros
  // also counts as unchanged: XInput goes on reading the left stick at -3356, -1869 until a
  // different state arrives.
  if (std::memcmp(&state, &target->last, sizeof state) == 0) return kSuccess;
  target->last = state;
  show(state);
  report("pad", {{"buttons", state.wButtons},
                 {"triggers", {state.bLeftTrigger, state.bRightTrigger}},
                 {"thumbs", {state.sThumbLX, state.sThumbLY, state.sThumbRX, state.sThumbRY}}});
  return kSuccess;
}

EXPORTED DWORD vigem_target_x360_get_user_index(Client* client, Target* target, ULONG* index) {
  // The counter falls only when the client matches. It starts at 2, so the first two calls are
  // refused and the third gets the index.
  if (target->client != client || target->indexRefusals-- > 0) return kNotReady;
  *index = 0;
  return kSuccess;
}

}  // namespace stand_in
