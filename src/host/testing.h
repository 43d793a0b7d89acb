#pragma once

#include <format>
#include <map>
#include <mutex>
#include <vector>

#include "base/input_tag.h"
#include "host/peer_session.h"

// For tests and benchmarks: a session's surroundings, with a clock that moves only when told to.
namespace pelmar::fake {

constexpr const char* kSessionID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr RECT kDisplay{0, 0, 1920, 1080};

class System : public HostSystem {
 public:
  using Records = std::vector<std::string>;

  void advance(Microseconds time) { elapsed_ += time.count(); }
  // Those injected since the last call, as "mouse <flags> <dx> <dy> <data>" or
  // "key <virtual key> <scan code> <flags>". Flags and codes are hexadecimal.
  Records take() {
    const std::scoped_lock lock(lock_);
    return std::exchange(records_, {});
  }

  TimePoint now() const override { return TimePoint(Seconds(1000) + Microseconds(elapsed_)); }
  std::int64_t unixMilliseconds() const override { return 1'800'000'000'000 + elapsed_ / 1000; }
  bool onOwnDesktop() const override { return ownDesktop; }
  bool agentAvailable() const override { return false; }
  std::size_t sendInput(std::span<INPUT> records) override { return sendLocalInput(records); }
  std::size_t sendLocalInput(std::span<INPUT> records) override {
    const std::scoped_lock lock(lock_);
    lastSentAt = monotonic_now();
    if (refusals > 0) return --refusals, 0;
    for (const INPUT& record : records) records_.push_back(describe(record));
    return records.size();
  }
  unsigned scanCode(std::uint16_t) const override { return 0x11; }
  unsigned plainScanCode(std::uint16_t virtualKey) const override { return virtualKey; }
  bool penAvailable() const override { return pens; }
  std::unique_ptr<PenDevice> createPen() override {
    return pens ? std::make_unique<Pen>(*this) : nullptr;
  }
  std::optional<CursorState> cursor() const override { return cursorState; }
  VirtualDesktopBounds virtualDesktop() const override { return bounds; }
  std::uint64_t displayChanges() const override { return changes; }
  std::optional<RECT> monitorRect(HMONITOR, const std::wstring&) const override { return monitor; }
  std::optional<Monitor> findMonitor(const std::wstring&) const override { return {}; }

  std::atomic<bool> ownDesktop = true;
  // Whether Windows has synthetic pointers; pen samples are recorded as
  // "pen <flags> <x> <y> <pressure>".
  bool pens = false;
  // Of the next sends.
  int refusals = 0;
  std::optional<CursorState> cursorState;
  VirtualDesktopBounds bounds{0, 0, 1920, 1080};
  std::uint64_t changes = 0;
  std::optional<RECT> monitor = kDisplay;
  TimePoint lastSentAt;

 private:
  struct Pen final : PenDevice {
    explicit Pen(System& system) : system(system) {}
    bool inject(const POINTER_PEN_INFO& pen) override {
      const POINTER_INFO& pointer = pen.pointerInfo;
      const std::scoped_lock lock(system.lock_);
      system.records_.push_back(std::format("pen {:x} {} {} {}", pointer.pointerFlags,
                                            pointer.ptPixelLocation.x, pointer.ptPixelLocation.y,
                                            pen.pressure));
      return true;
    }
    System& system;
  };

  static std::string describe(const INPUT& record) {
    const bool mouse = record.type == INPUT_MOUSE;
    if ((mouse ? record.mi.dwExtraInfo : record.ki.dwExtraInfo) != kInjectedInputTag)
      return "untagged";
    return mouse ? std::format("mouse {:x} {} {} {}", record.mi.dwFlags, record.mi.dx, record.mi.dy,
                               static_cast<LONG>(record.mi.mouseData))
                 : std::format("key {:x} {:x} {:x}", record.ki.wVk, record.ki.wScan,
                               record.ki.dwFlags);
  }

  std::atomic<std::int64_t> elapsed_ = 0;
  std::mutex lock_;
  Records records_;
};

struct Link : DataLink {
  void listen(Events given) override { events = std::move(given); }
  std::string label() const override { return name; }
  bool ordered() const override { return isOrdered; }
  State state() const override { return current; }
  std::uint64_t bufferedBytes() const override { return buffered; }
  bool send(ByteSpan bytes) override { return sent.push_back(Json::parse(bytes)), true; }
  bool sendText(std::string_view text) override { return send(bytes_of(text)); }
  void close() override { current = State::closed; }

  void become(State state) {
    current = state;
    events.stateChanged();
  }

  // The payloads of that kind that were sent since the last call.
  std::vector<Json> take(const std::string& kind) {
    std::vector<Json> payloads;
    std::erase_if(sent, [&](const Json& message) {
      if (message.contains(kind)) payloads.push_back(channel_payload(message, kind));
      return message.contains(kind);
    });
    return payloads;
  }

  std::string name;
  bool isOrdered = true;
  State current = State::connecting;
  std::uint64_t buffered = 0;
  Events events;
  std::vector<Json> sent;
};

struct Connection : PeerLink {
  std::unique_ptr<DataLink> openChannel(const ChannelPlan& plan) override {
    auto link = std::make_unique<Link>();
    links[plan.kind] = link.get();
    return link;
  }
  void addAudioTrack(bool) override {}
  void enableAudioTrack(bool) override {}
  bool answered() const override { return true; }
  bool canRestartIce() const override { return true; }
  void offer(bool) override { ++restarts; }
  void publishMappedCandidates() override {}
  void requestSelectedRoute(std::function<void(std::string)>) override {}
  void superviseFirstAttempt(TimePoint) override {}
  void reportCandidateCounts() override {}

  std::map<ChannelKind, Link*> links;
  int restarts = 0;
};

struct Tasks : TaskQueue {
  explicit Tasks(const HostSystem& clock) : clock(clock) {}
  void post(std::function<void()> task, Microseconds delay) override {
    const std::scoped_lock held(lock);
    due.emplace(clock.now() + delay, std::move(task));
  }
  void runDue() {
    const std::scoped_lock held(lock);
    while (!due.empty() && due.begin()->first <= clock.now()) due.extract(due.begin()).mapped()();
  }

  const HostSystem& clock;
  std::recursive_mutex lock;
  std::multimap<TimePoint, std::function<void()>> due;
};

// A display that input can aim at, and that sends no picture.
struct Screen : ScreenSource {
  bool lacksPhysicalDisplay() override { return physicalDisplayMissing(); }
  void beginScreenStart() override { ++startsWithoutDisplay; }
  void prepareScreen() override {
    ++preparations;
    if (prepareFailure) std::rethrow_exception(prepareFailure);
  }
  bool deviceLost() const override { return lost; }
  void keepRecoveryTarget() override { ++targetsKept; }
  void stopStream(bool restoreDisplay, bool releaseInBackground) override {
    stops.emplace_back(restoreDisplay, releaseInBackground);
  }
  std::optional<StreamInfo> stream() const override {
    return StreamInfo{display, width_of(display.rect), height_of(display.rect)};
  }
  bool frameDelivered() const override { return true; }
  ScreenProgress progress() const override { return state; }
  void handleRequest(ScreenRequest request, const Json&) override { requests.push_back(request); }
  void handleAutomaticFeedback(const AutomaticFeedback& report) override {
    feedback.push_back(report);
  }
  void handleScreenFailure(const std::string& text) override { failures.push_back(text); }
  std::optional<bool> observeOriginalDisplay() override { return true; }
  void clearNotice() override { state.notice.clear(); }

  CapturedDisplay display{.deviceName = L"\\\\.\\DISPLAY1", .id = 77, .rect = kDisplay};
  std::function<bool()> physicalDisplayMissing = [] { return false; };
  int startsWithoutDisplay = 0;
  int preparations = 0;
  std::exception_ptr prepareFailure;
  bool lost = false;
  int targetsKept = 0;
  std::vector<std::pair<bool, bool>> stops;
  ScreenProgress state;
  std::vector<ScreenRequest> requests;
  std::vector<AutomaticFeedback> feedback;
  std::vector<std::string> failures;
};

// A whole session on these. Change `settings` and `services`, then call `connect`.
struct Rig {
  Rig() {
    services.system.reset(&system);
    services.screen.reset(&screen);
  }

  void connect() {
    tasks = std::make_shared<Tasks>(*services.system);
    session.emplace(settings, services, connection, tasks);
    session->screenControl().prepare();
    session->openChannels();
    session->connectionUp();
    for (const auto& [kind, link] : connection.links) link->become(DataLink::State::open);
  }

  // Lets time pass in the steps of the owner's heartbeat.
  void pass(Milliseconds time = Milliseconds(100)) {
    for (const TimePoint end = system.now() + time; system.now() < end;) {
      system.advance(std::min<Microseconds>(end - system.now(), Milliseconds(100)));
      session->idleRelease();
      session->runPreferencesPass();
      tasks->runDue();
    }
  }

  Link& link(ChannelKind kind = ChannelKind::control) { return *connection.links.at(kind); }
  void deliver(const std::string& text, ChannelKind kind = ChannelKind::control) {
    link(kind).events.received(bytes_of(text));
  }
  void control(std::string_view kind, Json payload, ChannelKind channel = ChannelKind::control) {
    deliver(channel_message(kind, std::move(payload)).dump(), channel);
  }

  // `members` with whatever it lacks of a fresh input payload.
  Json stamped(const Json& members) {
    Json payload = {{"sessionID", kSessionID},
                    {"epoch", session->view().screen.epoch},
                    {"sequence", ++sequence},
                    {"createdAtMS", services.system->unixMilliseconds()}};
    payload.update(members);
    return payload;
  }

  // Returns what it injected.
  System::Records input(const Json& members, ChannelKind channel = ChannelKind::control) {
    control("input", stamped(members), channel);
    return system.take();
  }

  // `services` owns these two.
  System& system = *new System;
  Screen& screen = *new Screen;
  PeerServices services;
  HostPreferences preferences{.allowControl = true, .allowAudio = true};
  std::vector<std::string> ends;
  PeerSettings settings{
      .hello = {.sessionID = kSessionID,
                .videoMode = VideoMode::brimWebRTC,
                .keyboardVersion = 2,
                .configurationVersion = 2,
                .viewerActivityVersion = 1,
                .interactionVersion = 1,
                .fileTransferVersion = 1,
                .sessionModesVersion = 1},
      .reportFailure = [this](const std::string& reason) { ends.push_back(reason); },
      .providePreferences = [this] { return preferences; }};
  Connection connection;
  std::shared_ptr<Tasks> tasks;
  std::optional<PeerSession> session;
  std::uint64_t sequence = 0;
};

}  // namespace pelmar::fake
