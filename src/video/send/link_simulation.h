#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "video/send/realtime_rate.h"
#include "video/send/realtime_sender.h"
#include "video/send/reliable_sender.h"
#include "video/send/s2_rate_control.h"
#include "video/send/s2_reports.h"
#include "video/send/s2_sender.h"
#include "video/send/test_link.h"
#include "video/send/video_rate_state.h"

// For the send paths' tests and benchmarks only: each path with its rate controller, an encoder
// that makes units of the controller's rate, a link and a viewer that reports what it got.
namespace pelmar::simulation {

using namespace std::chrono_literals;

constexpr TimePoint kStart{1000s};
inline const std::string kOffer = "0123abcd-0000-4000-8000-00000000cafe";
constexpr int kFps = 60;
constexpr int kKeyScale = 4;

struct Link {
  // Bits a second at a time since the start.
  std::function<std::int64_t(Microseconds)> capacity;
  // One way.
  Microseconds delay{};
  // The chance that a message is lost. The reliable path resends, so it only waits.
  double loss = 0;
  Microseconds length = 30s;
};

// What a run measured.
struct Report {
  // Bytes that reached the viewer usable, over what the link could carry.
  double goodputShare = 0;
  // How much longer than the link's delay a unit took from the encoder to the viewer.
  Microseconds meanQueueing{};
  Microseconds p95Queueing{};
  double maxBuffered = 0;
  // The controller's rate at each 100 ms.
  std::vector<std::int64_t> rates;
  std::uint64_t unitsShown = 0;

  // The mean rate over [from, to).
  double meanRate(Microseconds from, Microseconds to) const {
    const auto first = static_cast<std::size_t>(from / 100ms);
    const auto last = std::min(rates.size(), static_cast<std::size_t>(to / 100ms));
    if (first >= last) return 0;
    return std::accumulate(rates.begin() + static_cast<std::ptrdiff_t>(first),
                           rates.begin() + static_cast<std::ptrdiff_t>(last), 0.0) /
           static_cast<double>(last - first);
  }
  std::int64_t lowestRate(Microseconds from, Microseconds to) const {
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = static_cast<std::size_t>(from / 100ms);
         i < std::min(rates.size(), static_cast<std::size_t>(to / 100ms)); ++i) {
      lowest = std::min(lowest, rates[i]);
    }
    return lowest;
  }
};

// The channel's buffer drains onto a wire at the capacity of the moment; each message arrives
// after the delay unless it is lost.
class Wire {
 public:
  Wire(const Link& link, unsigned seed) : link_(link), random_(seed), lost_(link.loss) {}

  struct Arrival {
    // The message's place among those sent.
    std::size_t index = 0;
    Bytes bytes;
  };

  // One step of `step` length at `t`; returns what arrives at the far end.
  std::vector<Arrival> step(TestLink& channel, Microseconds t, Microseconds step, bool resend) {
    budget_ += static_cast<double>(link_.capacity(t)) / 8 * static_cast<double>(step.count()) / 1e6;
    while (next_ < channel.messages.size()) {
      const double left = static_cast<double>(channel.messages[next_].size()) - drained_;
      if (left > budget_) {
        drained_ += budget_;
        channel.buffered -= budget_;
        budget_ = 0;
        break;
      }
      budget_ -= left;
      channel.buffered -= left;
      drained_ = 0;
      const std::size_t index = next_;
      Bytes message = std::move(channel.messages[next_++]);
      const bool lost = lost_(random_);
      if (!lost) {
        flying_.push_back({t + link_.delay, {index, std::move(message)}});
      } else if (resend) {
        // Found missing after a round trip and sent again.
        flying_.push_back({t + 3 * link_.delay + 10ms, {index, std::move(message)}});
      }
    }
    // An idle link saves no capacity for later.
    if (next_ == channel.messages.size()) {
      budget_ = 0;
    }
    channel.buffered = std::max(channel.buffered, 0.0);
    std::vector<Arrival> arrived;
    std::ranges::stable_sort(flying_, {}, &Flying::at);
    while (!flying_.empty() && flying_.front().at <= t) {
      arrived.push_back(std::move(flying_.front().arrival));
      flying_.pop_front();
    }
    return arrived;
  }

  // How long a message queued now waits before it is on the wire.
  Microseconds queueDelay(const TestLink& channel, Microseconds t) const {
    return Microseconds(static_cast<std::int64_t>(channel.buffered * 8 * 1e6 /
                                                  static_cast<double>(link_.capacity(t))));
  }

 private:
  struct Flying {
    Microseconds at;
    Arrival arrival;
  };

  const Link& link_;
  std::mt19937 random_;
  std::bernoulli_distribution lost_;
  std::size_t next_ = 0;
  double drained_ = 0;
  double budget_ = 0;
  std::deque<Flying> flying_;
};

// What the link could have carried over the run.
inline double capacity_bytes(const Link& link) {
  double bytes = 0;
  for (Microseconds t{}; t < link.length; t += 1ms) {
    bytes += static_cast<double>(link.capacity(t)) / 8 / 1000;
  }
  return bytes;
}

inline void finish(Report& report, std::vector<Microseconds>& queueing, double usable,
                   const Link& link, const TestLink& channel) {
  report.goodputShare = usable / capacity_bytes(link);
  report.maxBuffered = channel.maxBuffered;
  if (queueing.empty()) return;
  std::ranges::sort(queueing);
  report.p95Queueing = queueing[queueing.size() * 95 / 100];
  report.meanQueueing = std::accumulate(queueing.begin(), queueing.end(), Microseconds{}) /
                        static_cast<std::int64_t>(queueing.size());
}

// Units of a controller's rate at 60 a second; a key unit is four times as large.
inline PelmarStreamAccessUnit make_unit(std::int64_t bitrate, bool key, TimePoint now) {
  const auto size = static_cast<std::size_t>(
      std::max<std::int64_t>(bitrate / 8 / kFps * (key ? kKeyScale : 1), 64));
  RecordBytes bytes(size, 1);
  // The time it was made, for a viewer that sees only its chunks.
  const auto made = static_cast<std::uint64_t>(now.time_since_epoch().count());
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(made >> (56 - 8 * i));
  return {.records = std::move(bytes), .key = key, .capturedAt = now, .outputAt = now};
}

inline bool frame_due(Microseconds t) { return t.count() % (1'000'000 / kFps) < 1000; }

// The S2 viewer: rebuilds one lost chunk of each group of eight from its parity, and reports the
// bytes that it has finished with and those that it could show.
class S2Viewer {
 public:
  void take(const Bytes& chunk, Microseconds t) {
    const std::uint64_t id = read_number(chunk, 40, 8);
    const std::uint64_t end = read_number(chunk, 48, 8);
    const auto length = read_number(chunk, 56, 4);
    const auto index = read_number(chunk, 60, 2);
    const auto count = read_number(chunk, 62, 2);
    const bool parity = chunk.at(66) & 1;
    if (id <= done_) return;
    // Anything older that is not whole by now will not be.
    for (auto it = units_.begin(); it != units_.end() && it->first < id;) {
      retired_ = std::max(retired_, it->second.end);
      it = units_.erase(it);
    }
    Unit& unit = units_[id];
    unit.end = end;
    unit.length = length;
    unit.count = count;
    if (parity) {
      unit.parity.insert(index / 8);
    } else {
      ++unit.data[index / 8];
    }
    const std::uint64_t groups = (count + 7) / 8;
    for (std::uint64_t group = 0; group < groups; ++group) {
      const std::uint64_t members = std::min<std::uint64_t>(8, count - group * 8);
      const std::uint64_t have = unit.data[group];
      if (have < members && !(have + 1 == members && unit.parity.contains(group))) return;
    }
    received_ += length;
    retired_ = std::max(retired_, end);
    done_ = id;
    shownAt[id] = t;
    units_.erase(id);
  }

  std::uint64_t retired() const { return retired_; }
  std::uint64_t received() const { return received_; }
  std::map<std::uint64_t, Microseconds> shownAt;

 private:
  struct Unit {
    std::uint64_t end = 0;
    std::uint64_t length = 0;
    std::uint64_t count = 0;
    std::map<std::uint64_t, std::uint64_t> data;
    std::set<std::uint64_t> parity;
  };

  std::map<std::uint64_t, Unit> units_;
  std::uint64_t done_ = 0;
  std::uint64_t retired_ = 0;
  std::uint64_t received_ = 0;
};

// The S2 path with its controller: the sender, the viewer's feedback every 50 ms and a ping a
// second, whose answer waits behind what the channel buffers.
inline Report run_s2(const Link& link, unsigned seed = 7) {
  TestLink channel;
  Wire wire(link, seed);
  S2Sender sender;
  S2RateControl rate;
  S2Reports reports;
  S2Viewer viewer;
  Report report;
  sender.reset(kOffer);
  rate.reset(20'000'000);
  reports.reset();
  std::int64_t applied = rate.bitrate();
  sender.pacer().setRate(applied, kStart);
  std::map<std::uint64_t, TimePoint> made;
  std::uint64_t units = 0;
  struct Message {
    Microseconds at;
    std::function<void(TimePoint)> deliver;
  };
  std::deque<Message> toHost;

  for (Microseconds t{}; t < link.length; t += 1ms) {
    const TimePoint now = kStart + t;
    for (const Wire::Arrival& chunk : wire.step(channel, t, 1ms, false)) {
      viewer.take(chunk.bytes, t);
    }
    if (frame_due(t)) {
      const bool key = sender.needKey() || units == 0;
      PelmarStreamAccessUnit unit = make_unit(applied, key, now);
      if (sender.push(std::move(unit))) made[++units] = now;
    }
    if (t.count() % 50'000 == 0) {
      toHost.push_back({t + link.delay, [&, retired = viewer.retired(),
                                         received = viewer.received()](TimePoint at) {
                          reports.takeFeedback(retired, received, at, sender);
                        }});
    }
    if (reports.pingDue(now)) {
      const std::uint64_t sequence = reports.ping(now);
      toHost.push_back({t + 2 * link.delay + wire.queueDelay(channel, t),
                        [&, sequence](TimePoint at) { reports.takePong(sequence, at, sender); }});
    }
    std::ranges::stable_sort(toHost, {}, &Message::at);
    while (!toHost.empty() && toHost.front().at <= t) {
      toHost.front().deliver(now);
      toHost.pop_front();
    }
    rate.step(seconds_of(now), reports.conditions(now, sender));
    if (rate.bitrate() != applied) {
      applied = rate.bitrate();
      sender.pacer().setRate(applied, now);
    }
    // The peer pumps on every unit and on its own schedule; every millisecond is at least that.
    sender.pump(
        now, applied, channel, [](const PelmarStreamAccessUnit&) {},
        [](const PelmarStreamAccessUnit&, std::string_view) {});
    sender.takeRetired();
    if (t.count() % 100'000 == 0) report.rates.push_back(applied);
  }
  std::vector<Microseconds> queueing;
  queueing.reserve(viewer.shownAt.size());
  double usable = 0;
  for (const auto& [id, shown] : viewer.shownAt) {
    queueing.push_back(shown - (made.at(id) - kStart) - link.delay);
  }
  usable = static_cast<double>(viewer.received());
  report.unitsShown = viewer.shownAt.size();
  finish(report, queueing, usable, link, channel);
  return report;
}

// What the realtime and reliable runs share: the link, the queue with its statistics and a sender.
template <class Sender>
struct QueuedPath {
  QueuedPath(const Link& link, unsigned seed) : wire(link, seed) {}

  TestLink channel;
  Wire wire;
  VideoSendQueue queue;
  SendStats stats;
  Sender sender{queue, stats, [](const ScreenFrameTraceRecord&) {}};
  Report report;
};

// The realtime path with its controller: numbered frames in chunks, and a viewer that shows a
// frame once all its chunks are there and reports every 100 ms what it lost.
inline Report run_realtime(const Link& link, unsigned seed = 7) {
  QueuedPath<RealtimeSender> path(link, seed);
  auto& [channel, wire, queue, stats, sender, report] = path;
  RealtimeFeedbackState rate;
  sender.reset(false);
  rate.reset(20'000'000, true, false, kStart);
  queue.setRealtimeBudget(rate.bitrate());
  std::uint64_t encoded = 0;
  std::uint64_t refused = 0;
  struct Frame {
    std::uint64_t length = 0;
    std::uint64_t have = 0;
    TimePoint made;
  };
  std::map<std::uint64_t, Frame> frames;
  std::uint64_t next = 1;
  std::uint64_t lost = 0;
  bool waiting = true;
  std::uint64_t serial = 0;
  double usable = 0;
  std::vector<Microseconds> queueing;
  struct Feedback {
    Microseconds at;
    std::uint64_t serial, loss;
    bool waiting;
  };
  std::deque<Feedback> reports;

  for (Microseconds t{}; t < link.length; t += 1ms) {
    const TimePoint now = kStart + t;
    for (const Wire::Arrival& arrival : wire.step(channel, t, 1ms, false)) {
      const Bytes& chunk = arrival.bytes;
      if (chunk.size() < 56 || chunk[36] != 'R') continue;
      const std::uint64_t sequence = read_number(chunk, 40, 8);
      if (sequence < next) continue;
      Frame& frame = frames[sequence];
      frame.length = read_number(chunk, 48, 4);
      frame.have += chunk.size() - 56;
      if (read_number(chunk, 52, 4) == 0)
        frame.made = TimePoint(Microseconds(read_number(chunk, 56, 8)));
      if (frame.have < frame.length) continue;
      if (sequence != next) {
        lost += sequence - next;
        waiting = true;
      }
      const bool key = chunk[39] != 0;
      if (key) waiting = false;
      if (!waiting) {
        usable += static_cast<double>(frame.length);
        queueing.push_back(t - (frame.made - kStart) - link.delay);
        ++report.unitsShown;
      }
      frames.erase(frames.begin(), frames.upper_bound(sequence));
      next = sequence + 1;
    }
    if (frame_due(t)) {
      ++encoded;
      // The peer asks for a key frame when the chain broke or the viewer waits for one.
      const bool key = (sender.brokenChain() || queue.recoveryDue()) && sender.pendingUnits() == 0;
      PelmarStreamAccessUnit unit = make_unit(rate.bitrate(), key, now);
      if (queue.admit(key, unit.records.size(), now, false) == Admission::admitted) {
        sender.push(std::move(unit));
      } else {
        ++refused;
      }
    }
    const RealtimeSender::Counters& counters = sender.counters();
    sender.pump(channel, kOffer, now);
    if (t.count() % 100'000 == 0) reports.push_back({t + link.delay, ++serial, lost, waiting});
    while (!reports.empty() && reports.front().at <= t) {
      const Feedback feedback = reports.front();
      reports.pop_front();
      const std::uint64_t sent = counters.keysSent + counters.deltasSent;
      rate.update(feedback.serial, feedback.loss, feedback.waiting, now,
                  RealtimeCounts{sent, counters.drops() + refused, encoded});
      if (feedback.waiting) queue.requireKeyFrame();
    }
    rate.decay(now);
    queue.setRealtimeBudget(rate.bitrate());
    if (t.count() % 100'000 == 0) report.rates.push_back(rate.bitrate());
  }
  finish(report, queueing, usable, link, channel);
  return report;
}

// The reliable path with the automatic bitrate: the queue's age steers it, and the viewer gets
// every byte in order, a lost one resent after a round trip.
inline Report run_reliable(const Link& link, unsigned seed = 7) {
  QueuedPath<ReliableSender> path(link, seed);
  auto& [channel, wire, queue, stats, sender, report] = path;
  VideoRateState rate;
  rate.configure({.longEdge = 1920, .fps = kFps, .bitrate = 20'000'000}, false, kStart);
  int bitrate = rate.lastDecision().bitrate;
  std::deque<std::pair<std::uint64_t, TimePoint>> unitEnds;
  std::uint64_t pushed = 0;
  std::uint64_t inOrder = 0;
  std::size_t nextIndex = 0;
  std::map<std::size_t, std::size_t> early;
  std::vector<Microseconds> queueing;

  for (Microseconds t{}; t < link.length; t += 1ms) {
    const TimePoint now = kStart + t;
    for (Wire::Arrival& arrival : wire.step(channel, t, 1ms, true)) {
      early[arrival.index] = arrival.bytes.size() - 36;
    }
    while (!early.empty() && early.begin()->first == nextIndex) {
      inOrder += early.begin()->second;
      early.erase(early.begin());
      ++nextIndex;
    }
    while (!unitEnds.empty() && unitEnds.front().first <= inOrder) {
      queueing.push_back(t - (unitEnds.front().second - kStart) - link.delay);
      unitEnds.pop_front();
      ++report.unitsShown;
    }
    if (frame_due(t)) {
      const bool key = pushed == 0;
      PelmarStreamAccessUnit unit = make_unit(bitrate, key, now);
      if (queue.admit(key, unit.records.size(), now, true) == Admission::admitted) {
        pushed += unit.records.size();
        unitEnds.emplace_back(pushed, now);
        sender.push(std::move(unit), now);
      }
    }
    sender.pump(channel, kOffer, now);
    bitrate = rate.automaticStep(now, queue.oldestAge(now)).bitrate;
    if (t.count() % 100'000 == 0) report.rates.push_back(bitrate);
  }
  finish(report, queueing, static_cast<double>(inOrder), link, channel);
  return report;
}

}  // namespace pelmar::simulation
