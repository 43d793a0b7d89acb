/*
 * Holds pictures for the decoder and drops them together when a new configuration, a restart or an
 * overflow breaks the stream. Each break goes through beginGeneration, whose new number marks
 * earlier work as out of date. A picture gets in only once reset has armed the queue, a
 * configuration has come and a key picture has opened the generation.
 */
#include "decode/stream/receiver_queue.h"

#include "decode/stream/parameter_sets.h"

namespace pelmar {

void ReceiverQueue::reset(std::uint64_t epoch, VideoCodec codec) {
  require(epoch != 0, "Missing receiver connection epoch");
  disarm();
  armed_ = true;
  epoch_ = epoch;
  codec_ = codec;
}

void ReceiverQueue::restart() {
  if (armed_) beginGeneration();
}

void ReceiverQueue::disarm() {
  // Cleared first, so that beginGeneration finds no configuration and reports no discontinuity.
  configuration_.clear();
  beginGeneration();
  armed_ = false;
}

bool ReceiverQueue::push(std::uint64_t epoch, ReceiverPacket packet, TimePoint receivedAt) {
  if (!armed_ || epoch != epoch_) return false;
  if (packet.kind == RecordType::parameterSets) {
    configure(std::move(packet.payload));
    return false;
  }
  require(packet.kind == RecordType::picture, "Unexpected decoder packet kind");
  return !configuration_.empty() && pushPicture(std::move(packet), receivedAt);
}

std::optional<ReceiverQueue::Entry> ReceiverQueue::pop() {
  if (entries_.empty()) return std::nullopt;
  Entry oldest = std::move(entries_.front());
  entries_.pop_front();
  queuedBytes_ -= oldest.packet.payload.size();
  return oldest;
}

void ReceiverQueue::beginGeneration() {
  entries_.clear();
  queuedBytes_ = 0;
  ++generation_;
  waitingForKeyFrame_ = true;
  discontinuity_ = !configuration_.empty();
}

void ReceiverQueue::configure(Bytes record) {
  // Checked before anything changes, so a malformed record leaves the queue as it was. A repeated
  // record does not disturb the pictures that wait.
  const ParameterSets sets(record, codec_);
  if (record == configuration_) return;
  nalLengthSize_ = sets.nalLengthSize;
  configuration_ = std::move(record);
  beginGeneration();
}

bool ReceiverQueue::pushPicture(ReceiverPacket packet, TimePoint receivedAt) {
  require(is_valid_video_timestamp(packet.timestamp), "Invalid queued video timestamp");
  // The header's flag is only the sender's word for it.
  const bool key = check_length_prefixed_unit(packet.payload, nalLengthSize_, codec_);
  const std::size_t bytes = packet.payload.size();
  require(bytes <= kMaxBytes, "Video frame exceeds receiver queue bound");

  // This comes before the key check, so a key picture that overflows the queue is still kept: with
  // four waiting, a fifth that is key ends up alone.
  if (entries_.size() >= kMaxPackets || queuedBytes_ + bytes > kMaxBytes) beginGeneration();
  if (key) waitingForKeyFrame_ = discontinuity_ = false;
  if (waitingForKeyFrame_) return false;

  entries_.push_back({generation_, std::move(packet), receivedAt});
  queuedBytes_ += bytes;
  return true;
}

}  // namespace pelmar
