/*
 * Turns a device name into a `DisplayDpiState` and moves that display to a wanted percent. A read
 * takes a snapshot of the active paths, picks the one path of the device, and asks Windows for the
 * steps of its source. `query_display_dpi_state` builds on that read and replaces an over-range
 * step once the monitor's effective DPI bears it out. `apply_display_dpi_percent` queries first,
 * sends a step, then queries again until the new percent shows. Nothing is cached between calls
 * but the looked-up DPI function.
 */
#include "display/dpi_query.h"

#include <shellscalingapi.h>

#include <thread>
#include <vector>

#include "base/handles.h"
#include "display/display_topology.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Windows' own, undocumented, device information types for the scale of a source.
constexpr auto kGetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-3);
constexpr auto kSetDpiScale = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(-4);
// Counts above these limits fail the read before memory is allocated for them.
constexpr std::size_t kMaxPaths = 256;
constexpr std::size_t kMaxModes = 1024;
constexpr int kReadAttempts = 3;
constexpr int kApplyPolls = 15;
constexpr auto kApplyPollInterval = 20ms;

// Windows fills this by position, so the order and size of the fields must stay: a header of 20
// bytes and three steps of 4 make 32.
struct DpiScaleGet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t minimum;
  std::int32_t current;
  std::int32_t maximum;
};
static_assert(sizeof(DpiScaleGet) == 32);

struct DpiScaleSet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t step;
};
static_assert(sizeof(DpiScaleSet) == 24);

// Sizes and contents come from two calls, and the topology may grow between them. Windows then
// reports a short buffer, and the loop asks for fresh sizes, up to three times; other errors end
// it at once.
std::optional<DisplayConfig> read_bounded_config() {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    UINT32 pathCount = 0;
    UINT32 modeCount = 0;
    if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount) !=
            ERROR_SUCCESS ||
        pathCount > kMaxPaths || modeCount > kMaxModes) {
      return std::nullopt;
    }
    DisplayConfig config;
    config.paths.resize(pathCount);
    config.modes.resize(modeCount);
    const LONG status = QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &pathCount, config.paths.data(),
                                           &modeCount, config.modes.data(), nullptr);
    if (status == ERROR_INSUFFICIENT_BUFFER) continue;
    if (status != ERROR_SUCCESS) return std::nullopt;
    // The second call writes back how many entries it filled, which may be fewer than were
    // allocated. Without the trim, zeroed paths would be searched as if they were real.
    config.paths.resize(pathCount);
    config.modes.resize(modeCount);
    return config;
  }
  return std::nullopt;
}

using GetDpiForMonitorFunction = HRESULT WINAPI(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);

// The lookup runs once, also when threads race for it, and its result is kept even when it is
// null. The module is never freed, so the pointer stays valid.
GetDpiForMonitorFunction* get_dpi_for_monitor() {
  static const auto function = [] {
    const HMODULE module = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return find_function<GetDpiForMonitorFunction>(module, "GetDpiForMonitor");
  }();
  return function;
}

// Restores the thread's DPI awareness however the scope is left.
class PerMonitorAwareness {
 public:
  // The DPI that Windows returns depends on the caller's awareness: an unaware thread would see 96
  // whatever the monitor's scale.
  PerMonitorAwareness()
      : previous_(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {}
  PerMonitorAwareness(const PerMonitorAwareness&) = delete;
  PerMonitorAwareness& operator=(const PerMonitorAwareness&) = delete;
  ~PerMonitorAwareness() {
    // Null means that the switch failed and the thread kept its context, so there is nothing to
    // put back.
    if (previous_) SetThreadDpiAwarenessContext(previous_);
  }

 private:
  DPI_AWARENESS_CONTEXT previous_;
};

// The effective DPI of the monitor with this device name; empty unless exactly one monitor matches
// and both axes agree.
std::optional<UINT> effective_dpi(const std::wstring& device) {
  GetDpiForMonitorFunction* const function = get_dpi_for_monitor();
  if (!function) return std::nullopt;
  const PerMonitorAwareness awareness;
  struct Search {
    const std::wstring* device;
    std::vector<HMONITOR> found;
  } search{&device, {}};
  // The enumeration finishes before it returns, so the callback can safely reach `search` on this
  // stack through the LPARAM.
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, RECT*, LPARAM data) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(data);
        MONITORINFOEXW info{};
        // The size tells Windows that this is the extended structure, the one with `szDevice`.
        info.cbSize = sizeof(info);
        if (GetMonitorInfoW(monitor, &info) && *search.device == info.szDevice)
          search.found.push_back(monitor);
        // Goes on after a match, so that a second monitor of the same name is noticed.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found.size() != 1) return std::nullopt;
  UINT x = 0;
  UINT y = 0;
  if (FAILED(function(search.found[0], MDT_EFFECTIVE_DPI, &x, &y)) || x != y) return std::nullopt;
  return x;
}

}  // namespace

// The steps are returned as they came, even outside a valid range; `query_display_dpi_state`
// judges them.
std::optional<DisplayDpiState> read_display_dpi_state(const std::wstring& device) {
  const auto config = read_bounded_config();
  if (!config) return std::nullopt;
  const DISPLAYCONFIG_PATH_INFO* chosen = nullptr;
  for (const DISPLAYCONFIG_PATH_INFO& path : config->paths) {
    const auto name = display_source_name(path);
    if (!name || *name != device) continue;
    // Two paths with the same source name leave no single target to describe.
    if (chosen) return std::nullopt;
    chosen = &path;
  }
  if (!chosen) return std::nullopt;
  // Compares ids because the loop above skips a path whose name could not be read. A source id is
  // unique only within its adapter, so both must match.
  for (const DISPLAYCONFIG_PATH_INFO& path : config->paths) {
    // Another target of the same source: a clone group has no scale of its own.
    if (&path != chosen && path.sourceInfo.id == chosen->sourceInfo.id &&
        same_adapter(path.sourceInfo.adapterId, chosen->sourceInfo.adapterId)) {
      return std::nullopt;
    }
  }
  const auto target = display_target_name({chosen->targetInfo.id, chosen->targetInfo.adapterId});
  if (!target || target->monitorDevicePath[0] == L'\0') return std::nullopt;

  // The scale belongs to the source, so the header carries the source's adapter and id, not the
  // target's.
  DpiScaleGet packet{};
  packet.header = {kGetDpiScale, sizeof(packet), chosen->sourceInfo.adapterId,
                   chosen->sourceInfo.id};
  if (DisplayConfigGetDeviceInfo(&packet.header) != ERROR_SUCCESS) return std::nullopt;

  DisplayDpiState state;
  state.sourceAdapter = chosen->sourceInfo.adapterId;
  state.targetAdapter = chosen->targetInfo.adapterId;
  state.sourceId = chosen->sourceInfo.id;
  state.targetId = chosen->targetInfo.id;
  // The length is bounded by the field, so a text without a terminator is not read past its end.
  const std::wstring monitor(
      target->monitorDevicePath,
      wcsnlen(target->monitorDevicePath, std::size(target->monitorDevicePath)));
  if (!copy_terminated(device, state.deviceName, std::size(state.deviceName)) ||
      !copy_terminated(monitor, state.monitorDevicePath, std::size(state.monitorDevicePath))) {
    return std::nullopt;
  }
  state.minimumStep = packet.minimum;
  state.currentStep = packet.current;
  state.maximumStep = packet.maximum;
  return state;
}

std::optional<DisplayDpiState> query_display_dpi_state(const std::wstring& device) {
  const auto state = read_display_dpi_state(device);
  if (!state || valid_dpi_range(*state)) return state;
  // The virtual display may report a step above its maximum while it shows the maximum.
  if (!over_range_dpi(*state) || !is_virtual_display_adapter(state->targetAdapter))
    return std::nullopt;
  // The DPI is read between two state reads. Only if both agree in display and steps does it
  // belong to the state being corrected.
  const auto dpi = effective_dpi(device);
  const auto again = read_display_dpi_state(device);
  if (!dpi || !again || !same_dpi_display(*state, *again) ||
      again->minimumStep != state->minimumStep || again->currentStep != state->currentStep ||
      again->maximumStep != state->maximumStep) {
    return std::nullopt;
  }
  // 100 percent is 96 DPI. With steps 0 to 2 and a report of 3, the largest percent is 150, so the
  // monitor must show 144.
  if (static_cast<std::int64_t>(*dpi) != largest_dpi_percent(*state) * 96 / 100)
    return std::nullopt;
  DisplayDpiState corrected = *state;
  // The raw step is above a maximum of at least 0, so it is never 0 and cannot be mistaken for "no
  // correction". The state now passes `valid_dpi_range`.
  corrected.reportedStep = state->currentStep;
  corrected.currentStep = state->maximumStep;
  return corrected;
}

// Does not check the step against the range; `apply_display_dpi_percent` gets it from
// `dpi_step_of`, which does.
bool set_display_dpi_step(const DisplayDpiState& state, std::int32_t step) {
  DpiScaleSet packet{};
  packet.header = {kSetDpiScale, sizeof(packet), state.sourceAdapter, state.sourceId};
  packet.step = step;
  return DisplayConfigSetDeviceInfo(&packet.header) == ERROR_SUCCESS;
}

// `state` is what the caller believes is shown. If the display, its percent or its reported step
// has changed since, nothing is sent, so a newer choice is not overwritten.
bool apply_display_dpi_percent(const DisplayDpiState& state, std::int32_t percent) {
  const auto now = query_display_dpi_state(state.device());
  if (!now || !same_dpi_display(*now, state) || dpi_percent(*now) != dpi_percent(state) ||
      now->reportedStep != state.reportedStep) {
    return false;
  }
  // Takes the step from the fresh state, since the minimum may have moved: 225 is step 3 from a
  // minimum of -2, but step 4 from -1.
  const auto step = dpi_step_of(*now, percent);
  if (!step) return false;
  if (percent == dpi_percent(*now)) return true;
  if (!set_display_dpi_step(*now, *step)) return false;
  const std::int32_t startedAt = dpi_percent(*now);
  // Windows may accept the step before the scale shows. Up to 15 reads with pauses of 20 ms allow
  // it about 300 ms plus the time of the reads.
  for (int poll = 0; poll < kApplyPolls; ++poll) {
    const auto reached = query_display_dpi_state(state.device());
    if (!reached || !same_dpi_display(*reached, state)) return false;
    const std::int32_t shown = dpi_percent(*reached);
    if (shown == percent) return true;
    // Neither the old nor the wanted percent: the display went elsewhere, and waiting longer would
    // not confirm this change.
    if (shown != startedAt) return false;
    std::this_thread::sleep_for(kApplyPollInterval);
  }
  // The step was accepted and is not taken back here, so false does not mean that the scale is
  // unchanged.
  return false;
}

}  // namespace pelmar
