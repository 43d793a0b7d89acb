// Times the steps that every byte of the video passes, with no codec and a channel in memory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "protocol/access_unit_record.h"
#include "video/send/reliable_sender.h"

using namespace pelmar;

namespace {

constexpr std::size_t kUnitBytes = 200'000;
constexpr int kRounds = 2000;

struct MemoryChannel final : DataLink {
  void listen(Events) override {}
  std::string label() const override { return {}; }
  bool ordered() const override { return true; }
  State state() const override { return State::open; }
  std::uint64_t bufferedBytes() const override { return 0; }
  bool send(ByteSpan) override {
    if (!firstSentAt) firstSentAt = monotonic_now();
    return true;
  }
  bool sendText(std::string_view) override { return false; }
  void close() override {}

  std::optional<TimePoint> firstSentAt;
};

// Random like real slice data, and like that free of start codes.
Bytes make_picture() {
  Bytes picture = {0, 0, 1, 0x41};
  std::mt19937 random;
  while (picture.size() < kUnitBytes) {
    const auto byte = static_cast<std::uint8_t>(random());
    if (byte != 0 || picture.back() != 0) picture.push_back(byte);
  }
  picture.back() = 0x80;
  return picture;
}

std::int64_t percentile(std::vector<Microseconds> times, std::size_t percent) {
  std::ranges::sort(times);
  return times[times.size() * percent / 100].count();
}

// The median time of ten runs.
template <typename Work>
std::int64_t time_of(Work work) {
  std::vector<Microseconds> times;
  for (int round = 0; round < kRounds / 10; ++round) {
    const TimePoint start = monotonic_now();
    for (int run = 0; run < 10; ++run) work();
    times.push_back(monotonic_now() - start);
  }
  return percentile(times, 50);
}

}  // namespace

int main() {
  const Bytes picture = make_picture();
  const std::string offerID(36, 'o');
  AccessUnitPacker packer(VideoCodec::h264);
  const PelmarStreamAccessUnit packed = packer.packAccessUnit(picture, 0);
  VideoSendQueue queue;
  SendStats stats;
  MemoryChannel channel;
  ReliableSender sender(queue, stats, [](const ScreenFrameTraceRecord&) {});
  const auto send = [&](PelmarStreamAccessUnit unit) {
    queue.admit(/*key=*/true, unit.records.size(), monotonic_now(), /*forReliable=*/true);
    sender.push(std::move(unit), monotonic_now());
    sender.pump(channel, offerID, monotonic_now());
  };

  Bytes output(picture.size());
  void* (*volatile copy)(void*, const void*, std::size_t) = std::memcpy;
  Json result;
  result["memcpy"] = time_of([&] { copy(output.data(), picture.data(), picture.size()); });
  result["packing"] = time_of([&] { packer.packAccessUnit(picture, 0); });
  result["annexB"] = time_of([&] {
    output.clear();
    length_prefixed_to_annex_b(ByteSpan(packed.records).subspan(kRecordHeaderBytes),
                               kNalLengthBytes, output, VideoCodec::h264);
  });
  // Includes a copy of the unit, which the sender uses up.
  result["fragmenting"] = time_of([&] { send(packed); });

  std::vector<Microseconds> delays;
  for (int round = 0; round < kRounds; ++round) {
    channel.firstSentAt.reset();
    const TimePoint start = monotonic_now();
    send(packer.packAccessUnit(picture, 0));
    delays.push_back(channel.firstSentAt.value() - start);
  }
  result["firstByte"] = percentile(delays, 99);
  std::puts(dump_json(result).c_str());
}
