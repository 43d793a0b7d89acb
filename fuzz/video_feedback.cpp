// What a viewer reports about the video it is sent: "realtimeFeedback" on the realtime path, and
// pongs and feedback on the S2 path, each taken by the host's sender as its peer thread does,
// between pictures that go out on a link that drains at the fuzzer's pace.
#include "base/json.h"
#include "fuzz/harness.h"
#include "video/send/realtime_rate.h"
#include "video/send/realtime_sender.h"
#include "video/send/s2_rate_control.h"
#include "video/send/s2_reports.h"
#include "video/send/s2_sender.h"
#include "video/send/test_link.h"

using namespace pelmar;

namespace {

const std::string kOffer = "0b3c2e1a-5d4f-4e6a-9b8c-7d6e5f4a3b2c";

// The messages: each a byte that steers the picture and the link, a two-byte length, and the
// bytes that the viewer sent.
struct Messages {
  ByteSpan rest;
  struct Message {
    std::uint8_t steer = 0;
    ByteSpan bytes;
  };
  std::optional<Message> next() {
    if (rest.size() < 3) return std::nullopt;
    const std::uint8_t steer = rest[0];
    // The three header bytes are left out of the count, and a length past the end is cut: 05 00 09
    // 61 62 gives steer 5 and the two bytes 61 62.
    const std::size_t length =
        std::min<std::size_t>(read_big_endian<std::uint16_t>(rest.subspan(1)), rest.size() - 3);
    const ByteSpan bytes = rest.subspan(3, length);
    rest = rest.subspan(3 + length);
    return Message{steer, bytes};
  }
};

// Bits 2 to 7 set the size, from 1 byte to 62,812, and bit 0 marks a key picture. A steer of 69
// gives 17 * 997 + 1 = 16,950 bytes and a key.
PelmarStreamAccessUnit picture(std::uint8_t steer, TimePoint now) {
  const std::size_t size = 1 + (steer >> 2) * 997;
  return {.records = RecordBytes(size, 1), .key = (steer & 1) != 0, .outputAt = now};
}

// Each message pushes one picture, drains the link, and is then read as a report for the sender
// and the rate. The rate sets how fast the link drains next time, so a report changes what later
// pictures meet.
void realtime(Messages messages, bool keyGrace) {
  VideoSendQueue queue;
  SendStats stats;
  RealtimeSender sender(queue, stats, [](const ScreenFrameTraceRecord&) {});
  RealtimeFeedbackState rate;
  TestLink link;
  TimePoint now{Seconds(1000)};
  sender.reset(keyGrace);
  rate.reset(6'000'000, true, false, now);
  RealtimeCounts counts;
  while (const auto message = messages.next()) {
    sender.push(picture(message->steer, now));
    ++counts.encodedUnits;
    // It sends until the link's buffer is full.
    (void)sender.pump(link, kOffer, now);
    counts.sentFrames = sender.counters().keysSent + sender.counters().deltasSent;
    counts.drops = sender.counters().drops();
    link.messages.clear();
    // The drain and the clock take different bits of the same steer: 69 drains 69 ms at the
    // current rate, while now moves 1 + 5 = 6 ms.
    link.drain(rate.bitrate(), Milliseconds(message->steer & 0x7F));

    const std::optional<RealtimeReport> report = parse_realtime_report(message->bytes, kOffer);
    now += Milliseconds(1 + (message->steer & 0x3F));
    // Bytes that do not parse stand for a turn without a report: the rate decays and the sender is
    // asked for a probe.
    if (!report) {
      rate.decay(now);
      sender.sendRealtimeProbe(link, kOffer, false, rate.heavyLoss(), now);
      continue;
    }
    const std::optional<RealtimeReport>& last = sender.lastReport();
    // A report is fresh when it is the first, or has a higher serial and no less loss. After
    // serial 4 with loss 10, serial 5 with loss 10 is fresh, but with loss 9 it is not. This is
    // decided before noteReport, which may change what last refers to.
    const bool fresh = !last || (report->serial > last->serial && report->loss >= last->loss);
    sender.noteReport(*report, fresh, now);
    // Stale reports reach update too; the probe measurement is kept to fresh ones.
    rate.update(report->serial, report->loss, report->waiting, now, counts);
    if (fresh) {
      if (const std::optional<std::int64_t> measured = sender.measureProbes(*report, now)) {
        rate.riseToMeasurement(*measured, now);
      }
    }
    if (rate.bitrate() < RealtimeFeedbackState::kMinBitrate || rate.bitrate() > rate.maxBitrate()) {
      __builtin_trap();
    }
  }
}

void s2(Messages messages) {
  S2Sender sender;
  S2Reports reports;
  S2RateControl control;
  TestLink link;
  TimePoint now{Seconds(1000)};
  sender.reset(kOffer);
  reports.reset();
  control.reset(S2RateControl::kStartBitrate);
  // The lambda captures by reference, so a call uses the clock and bitrate of that moment.
  const auto pump = [&] {
    (void)sender.pump(
        now, control.bitrate(), link, [](const PelmarStreamAccessUnit&) {},
        [](const PelmarStreamAccessUnit&, std::string_view) {});
    link.messages.clear();
  };
  while (const auto message = messages.next()) {
    (void)sender.push(picture(message->steer, now));
    pump();
    link.drain(control.bitrate(), Milliseconds(message->steer & 0x7F));
    if (reports.pingDue(now)) (void)reports.ping(now);
    now += Milliseconds(1 + (message->steer & 0x3F));

    // A refusal gives up this message's report alone; the control step and the second pump below
    // still run.
    fuzz::refusing([&] {
      const Json body = parse_json(text_of(message->bytes), 16'384);
      if (!body.is_object()) return;
      const std::optional<std::string> kind = json_string(body, "kind");
      if (kind == "pong") {
        if (const auto sequence = json_unsigned(body, "sequence")) {
          (void)reports.takePong(*sequence, now, sender);
        }
      } else if (kind == "feedback") {
        const auto retired = json_unsigned(body, "retired");
        const auto received = json_unsigned(body, "received");
        if (retired && received) (void)reports.takeFeedback(*retired, *received, now, sender);
      } else if (kind == "route") {
        if (const auto route = json_string(body, "route"); route && reports.takeRoute(*route)) {
          control.restartOnNewRoute(seconds_of(now));
        }
      }
    });
    (void)control.step(seconds_of(now), reports.conditions(now, sender));
    if (control.bitrate() < S2RateControl::kMinBitrate ||
        control.bitrate() > S2RateControl::kMaxBitrate) {
      __builtin_trap();
    }
    (void)reports.minRtt(now);
    (void)reports.receiveRate(now);
    // This pump follows the drain, the later clock and the new bitrate, so the sender tries again
    // under what the message changed.
    pump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Messages messages{fuzz::input(data + 1, size - 1)};
  if (data[0] & 1) {
    s2(messages);
  } else {
    realtime(messages, (data[0] & 2) != 0);
  }
  return 0;
}
