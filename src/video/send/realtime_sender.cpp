/*
 * Cuts each queued video unit into numbered chunks for a data link and drops units that have grown
 * too old to be useful. Units wait in pending_, and pump works on the front one alone, with
 * offset_ marking how much of it is out; each unit ends in complete or drop, which release it from
 * the shared send queue. A drop sets brokenChain_, and delta units are then discarded until a key
 * unit has been sent whole. Viewer reports take a separate path: noteReport keeps the latest,
 * measureProbes turns probe counts into a bitrate, and sendRealtimeProbe fills an idle link.
 */
#include "video/send/realtime_sender.h"

#include <algorithm>

#include "base/json.h"
#include "protocol/video_packets.h"
#include "video/send/reliable_sender.h"

namespace pelmar {
namespace {

constexpr Microseconds kFrameDeadline{35'000};
constexpr Microseconds kKeyDeadline{100'000};
// Tested before each chunk, not after, so the channel can end up over this by less than one
// message.
constexpr std::uint64_t kBufferLimit = 32'768;
constexpr std::size_t kMaxReportBytes = 1024;
constexpr Microseconds kProbeReportAge{1'000'000};
constexpr Microseconds kProbeWindow{20'000'000};
constexpr Microseconds kProbeBurst{1'000'000};
constexpr Microseconds kProbeSpacing{10'000};
constexpr Microseconds kProbeSampleAge{5'000'000};
constexpr Microseconds kProbeMeasureSpacing{2'000'000};
constexpr std::uint64_t kProbeMessageBytes = 1156;
// The largest packet count whose product with kProbeMessageBytes still fits in 64 bits.
constexpr std::uint64_t kMaxProbePackets = UINT64_MAX / kProbeMessageBytes;
constexpr std::int64_t kMaxMeasuredRate = 1'000'000'000;

}  // namespace

std::optional<RealtimeReport> parse_realtime_report(ByteSpan message, std::string_view offerID) {
  if (message.size() > kMaxReportBytes) return std::nullopt;
  const std::optional<Json> body = try_parse_json(text_of(message), kMaxReportBytes);
  if (!body || !body->is_object() || json_string(*body, "id") != offerID ||
      json_int(*body, "version") != 1) {
    return std::nullopt;
  }
  const auto serial = json_unsigned(*body, "serial");
  const auto loss = json_unsigned(*body, "loss");
  const auto waiting = json_bool(*body, "waiting");
  if (!serial || !loss || !waiting) return std::nullopt;
  RealtimeReport report{*serial, *loss, *waiting, std::nullopt};
  // Probe counts are optional: if one of the three is missing, the report still stands, only
  // without probes.
  if (json_int(*body, "probeVersion") == 1) {
    const auto videoBytes = json_unsigned(*body, "videoBytes");
    const auto probeBytes = json_unsigned(*body, "probeBytes");
    const auto packets = json_unsigned(*body, "probePackets");
    if (videoBytes && probeBytes && packets) report.probes = {{*videoBytes, *probeBytes, *packets}};
  }
  return report;
}

void RealtimeSender::reset(bool keyGrace) {
  clear();
  keyGrace_ = keyGrace;
  brokenChain_ = true;
  lastSequence_ = 0;
  counters_ = {};
  lastReport_.reset();
  lastReportAt_ = {};
  probing_ = false;
  probeWindowStart_.reset();
  lastProbeAt_.reset();
  probesSent_ = 0;
  probeSample_.reset();
  lastMeasurement_.reset();
}

// Only traces and discards the units; queue_ and the counters are left as they are.
void RealtimeSender::clear() {
  for (const Entry& entry : pending_) trace("drop", "streamReset", entry.unit);
  pending_.clear();
  offset_ = 0;
}

void RealtimeSender::push(PelmarStreamAccessUnit unit) { pending_.push_back({std::move(unit)}); }

// A graced key frame has two limits: 100 ms since its output, and 35 ms since its last accepted
// chunk, or since its output while none is out. At 76 ms of age with the last chunk at 40 ms it is
// late, because the gap is 36 ms.
bool RealtimeSender::isLate(const Entry& entry, TimePoint now) const {
  const bool graced = entry.unit.key && keyGrace_;
  if (now - entry.unit.outputAt > (graced ? kKeyDeadline : kFrameDeadline)) return true;
  return graced && now - entry.lastChunkAt.value_or(entry.unit.outputAt) > kFrameDeadline;
}

RealtimeSender::Outcome RealtimeSender::pump(DataLink& channel, std::string_view offerID,
                                             TimePoint now) {
  while (!pending_.empty()) {
    Entry& entry = pending_.front();
    const PelmarStreamAccessUnit& unit = entry.unit;
    // Age is judged again before each chunk, so a half-sent frame can be dropped too. Lateness
    // also takes precedence over a broken chain in the counters.
    const bool late = isLate(entry, now);
    if (late || (!unit.key && brokenChain_)) {
      drop(late);
      continue;
    }
    if (channel.bufferedBytes() >= kBufferLimit) break;

    // Zero means no number yet. A frame keeps its number across calls, and near the top of the
    // range zero is chosen, which the check below turns into invalidFrame.
    const std::uint64_t sequence = entry.sequence != 0
                                       ? entry.sequence
                                       : (lastSequence_ > UINT64_MAX - 3 ? 0 : lastSequence_ + 1);
    const std::size_t length = unit.records.size();
    if (offerID.size() != kOfferIdBytes || sequence == 0 || length == 0 ||
        length > kMaxRealtimeFrameBytes || offset_ >= length ||
        offset_ % kRealtimeChunkBytes != 0) {
      return Outcome::invalidFrame;
    }
    const Bytes chunk = realtime_chunk(offerID, {sequence, unit.key, unit.records}, offset_);
    // After a refusal offset_ has not moved, so the next call offers the same chunk again. A full
    // or refusing channel still counts as Outcome::sent.
    if (!channel.send(chunk)) break;
    // The number is taken only once the first chunk is accepted, so a frame dropped before that
    // leaves no gap in the sequence.
    if (entry.sequence == 0) {
      if (sequence != lastSequence_ + 1) return Outcome::invalidSequence;
      lastSequence_ = sequence;
      entry.sequence = sequence;
      entry.firstSentAt = now;
    }
    if (unit.key && keyGrace_) entry.lastChunkAt = now;
    // With 1100-byte chunks, a 1101-byte unit goes out as 1100 bytes and then 1.
    offset_ += std::min(kRealtimeChunkBytes, length - offset_);
    if (offset_ == length) complete(now);
  }
  return Outcome::sent;
}

void RealtimeSender::drop(bool late) {
  const Entry& entry = pending_.front();
  const PelmarStreamAccessUnit& unit = entry.unit;
  trace("drop", late ? "realtimeDeadline" : "brokenChain", unit);
  if (late) {
    ++(offset_ == 0 ? counters_.lateBeforeFirstChunk : counters_.lateAfterFirstChunk);
    if (unit.key) {
      ++counters_.lateKeys;
      counters_.lastLateKeyBytes = unit.records.size();
      counters_.lastLateKeyReached = offset_;
    } else {
      ++counters_.lateDeltas;
    }
  } else {
    ++counters_.brokenChain;
  }
  // Later deltas build on the lost frame, so they are held back until complete sees a key frame,
  // and the queue is told to require one.
  brokenChain_ = true;
  queue_.requireKeyFrame();
  const std::uint64_t size = unit.records.size();
  // The last argument counts delta bytes only, hence zero for a key. The size is copied first
  // because pop_front destroys the unit.
  queue_.release(1, size, unit.key ? 0 : size);
  pending_.pop_front();
  offset_ = 0;
}

void RealtimeSender::complete(TimePoint now) {
  const Entry& entry = pending_.front();
  const PelmarStreamAccessUnit& unit = entry.unit;
  // Only a key frame whose last chunk was accepted mends the chain; starting one is not enough.
  if (unit.key) {
    brokenChain_ = false;
    ++counters_.keysSent;
    counters_.longestKeySend =
        std::max(counters_.longestKeySend, now - entry.firstSentAt.value_or(now));
    trace("keySent", "lastChunkAccepted", unit);
  } else {
    ++counters_.deltasSent;
  }
  const std::uint64_t size = unit.records.size();
  stats_.add(size, now - unit.outputAt);
  queue_.release(1, size, unit.key ? 0 : size);
  pending_.pop_front();
  offset_ = 0;
}

void RealtimeSender::noteReport(const RealtimeReport& report, bool fresh, TimePoint now) {
  // A stale report must not renew lastReportAt_, or probing would go on with old news.
  if (!fresh) return;
  lastReport_ = report;
  lastReportAt_ = now;
}

void RealtimeSender::sendRealtimeProbe(DataLink& channel, std::string_view offerID,
                                       bool settingsFixed, bool heavyLoss, TimePoint now) {
  if (!probing_ || settingsFixed || !lastReport_ || lastReport_->waiting || brokenChain_ ||
      now - lastReportAt_ > kProbeReportAge || heavyLoss || !pending_.empty() ||
      channel.bufferedBytes() != 0) {
    return;
  }
  // A window opens at the first call that passes the checks above. Probes go out in its first
  // second, at least 10 ms apart, so at most about 100 in 20 s.
  if (!probeWindowStart_ || now - *probeWindowStart_ >= kProbeWindow) probeWindowStart_ = now;
  if (now - *probeWindowStart_ >= kProbeBurst) return;
  if (lastProbeAt_ && now - *lastProbeAt_ < kProbeSpacing) return;
  if (!channel.send(realtime_probe(offerID))) return;
  // Counted only when accepted, since measureProbes rejects a report that claims more packets than
  // this.
  ++probesSent_;
  lastProbeAt_ = now;
}

std::optional<std::int64_t> RealtimeSender::measureProbes(const RealtimeReport& report,
                                                          TimePoint now) {
  if (!report.probes) return std::nullopt;
  const RealtimeReport::Probes& probes = *report.probes;
  // The packet limit comes before the multiplication so that the product cannot wrap and match by
  // chance.
  if (probes.packets > probesSent_ || probes.packets > kMaxProbePackets ||
      probes.probeBytes != probes.packets * kProbeMessageBytes) {
    return std::nullopt;
  }
  probing_ = true;
  const std::uint64_t drops = counters_.drops();
  std::optional<std::int64_t> measured;
  // A rate needs a baseline under 5 s old and counters that have not gone backwards, otherwise the
  // unsigned differences would wrap. Failing that, this report just becomes the new baseline.
  if (const auto& was = probeSample_;
      was && was->at < now && now - was->at < kProbeSampleAge && was->drops <= drops &&
      was->loss <= report.loss && was->probes.packets <= probes.packets &&
      was->probes.probeBytes <= probes.probeBytes && was->probes.videoBytes <= probes.videoBytes) {
    bool clean = was->clean && !report.waiting && was->loss == report.loss && was->drops == drops;
    const Microseconds elapsed = now - was->at;
    // Before 2 s have passed the baseline stays, but any loss, drop or waiting viewer marks it
    // unclean for the rest of the interval.
    if (elapsed < kProbeMeasureSpacing) {
      probeSample_->clean = clean;
      return std::nullopt;
    }
    // At least ten new probes are needed. 250,000 video bytes in 2 s give 1,000,000 bit/s, and 100
    // probes add 462,400.
    if (probes.packets - was->probes.packets > 9) {
      const std::int64_t video = scaled_rate(probes.videoBytes - was->probes.videoBytes, 8'000'000,
                                             elapsed.count(), kMaxMeasuredRate);
      const std::int64_t probe = scaled_rate(probes.probeBytes - was->probes.probeBytes, 8'000'000,
                                             elapsed.count(), kMaxMeasuredRate);
      const std::int64_t total = std::min(video + probe, kMaxMeasuredRate);
      // Recorded even for an unclean interval; only a clean one is returned to the caller.
      lastMeasurement_ = {.videoBitrate = video,
                          .probeBitrate = probe,
                          .totalBitrate = total,
                          .packets = probes.packets - was->probes.packets,
                          .at = now};
      if (clean && !report.waiting) measured = total;
    }
  }
  probeSample_ = {
      .clean = !report.waiting, .at = now, .probes = probes, .loss = report.loss, .drops = drops};
  return measured;
}

void RealtimeSender::trace(std::string_view event, std::string_view reason,
                           const PelmarStreamAccessUnit& unit) const {
  trace_(unit_record(event, reason, unit));
}

}  // namespace pelmar
