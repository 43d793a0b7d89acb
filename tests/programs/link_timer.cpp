// Times S2 chunking, runs the three send paths over one simulated link, and measures how closely
// the S2 pacer keeps a rate beside a bare timer.
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/video_packets.h"
#include "video/send/link_simulation.h"

using namespace pelmar;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kUnitBytes = 200'000;
constexpr int kRounds = 200;
constexpr std::int64_t kPacedBitrate = 8'000'000;
constexpr Microseconds kPacedFor = 2s;

template <typename Work>
std::int64_t median_of(Work work) {
  std::vector<std::int64_t> times;
  for (int round = 0; round < kRounds; ++round) {
    const TimePoint start = monotonic_now();
    for (int run = 0; run < 10; ++run) work();
    times.push_back((monotonic_now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// How far from the wanted rate the bytes went out, as a share of it. A packet leaves once the
// pacer has tokens for it; between packets the thread sleeps as long as it was told.
double pacer_error() {
  S2Sender sender;
  SendPacer& pacer = sender.pacer();
  const TimePoint start = monotonic_now();
  pacer.setRate(kPacedBitrate, start);
  double sent = 0;
  for (TimePoint now = start; now - start < kPacedFor; now = monotonic_now()) {
    const Microseconds wait = pacer.wait(1092, now);
    if (wait > Microseconds{}) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    pacer.spend(1092);
    sent += 1092;
  }
  const double seconds = static_cast<double>((monotonic_now() - start).count()) / 1e6;
  return std::abs(sent / seconds - pacer.bytesPerSecond()) / pacer.bytesPerSecond();
}

// The same rate kept by sleeping one packet's time after each packet, which the system timer
// rounds to its own ticks.
double bare_timer_error(double bytesPerSecond) {
  const auto gap = std::max<Microseconds>(
      Microseconds(static_cast<std::int64_t>(1092 / bytesPerSecond * 1e6)), 1ms);
  const TimePoint start = monotonic_now();
  double sent = 0;
  while (monotonic_now() - start < kPacedFor) {
    sent += 1092;
    std::this_thread::sleep_for(gap);
  }
  const double seconds = static_cast<double>((monotonic_now() - start).count()) / 1e6;
  return std::abs(sent / seconds - bytesPerSecond) / bytesPerSecond;
}

Json figures(const simulation::Report& report) {
  return {{"goodput", report.goodputShare},
          {"meanQueueingMs", static_cast<double>(report.meanQueueing.count()) / 1000},
          {"p95QueueingMs", static_cast<double>(report.p95Queueing.count()) / 1000}};
}

}  // namespace

int main() {
  Bytes unit(kUnitBytes);
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i * 131);
  Bytes output(unit.size());
  void* (*volatile copy)(void*, const void*, std::size_t) = std::memcpy;
  Json result;
  result["memcpy"] = median_of([&] { copy(output.data(), unit.data(), unit.size()); });
  S2Chunks chunks;
  result["s2Chunking"] = median_of([&] {
    const S2Unit about{
        .id = 1, .streamEnd = kUnitBytes, .key = true, .deadlineSeconds = 0.5, .bytes = unit};
    if (!split_frame_chunks(simulation::kOffer, about, chunks)) std::abort();
  });

  // 20 Mbit/s, a third of that for ten seconds, 20 ms each way and 1 % loss.
  const simulation::Link link{.capacity = [](Microseconds t) -> std::int64_t {
                                return t >= 10s && t < 20s ? 6'000'000 : 20'000'000;
                              },
                              .delay = 20ms,
                              .loss = 0.01};
  result["reliable"] = figures(simulation::run_reliable(link));
  result["realtime"] = figures(simulation::run_realtime(link));
  result["s2"] = figures(simulation::run_s2(link));

  result["pacerError"] = pacer_error();
  SendPacer pacer;
  pacer.setRate(kPacedBitrate, monotonic_now());
  result["bareTimerError"] = bare_timer_error(pacer.bytesPerSecond());
  std::puts(dump_json(result).c_str());
}
