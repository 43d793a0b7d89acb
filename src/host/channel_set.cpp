#include "host/channel_set.h"

#include <algorithm>

namespace pelmar {
namespace {

using enum ChannelKind;

constexpr std::uint64_t kMaxBufferedClipboardBytes = 262'144;
constexpr std::uint64_t kMaxBufferedBytes = 65'536;
constexpr const char* kStalled = "Control channel stalled";

}  // namespace

std::vector<ChannelPlan> channel_plans(const SessionFeatures& features) {
  std::vector<ChannelPlan> plans;
  if (features.realtimeHEVC) {
    plans.push_back({realtimeVideo, kRealtimeVideoLabel, "Video channel failed", false, 35});
  } else if (features.dataChannelVideo) {
    plans.push_back({reliableVideo, kReliableVideoLabel, "Video channel failed"});
  }
  if (features.s2)
    plans.push_back({s2Video, kS2VideoLabel, "General mode video channel failed", false, 1000});
  plans.push_back({control, kControlLabel, "Control channel failed"});
  plans.push_back({pointer, kPointerLabel, "Control channel failed", false, std::nullopt, 0});
  if (features.clipboard) plans.push_back({clipboard, kClipboardLabel, "Clipboard channel failed"});
  if (features.media) plans.push_back({media, kMediaLabel, "Media channel failed"});
  if (features.files) plans.push_back({files, kFilesLabel, "File channel failed"});
  return plans;
}

DataLink& ChannelSet::add(ChannelKind kind, std::unique_ptr<DataLink> link) {
  return *(links_[kind] = std::move(link));
}

DataLink* ChannelSet::find(ChannelKind kind) const {
  const auto found = links_.find(kind);
  return found == links_.end() ? nullptr : found->second.get();
}

bool ChannelSet::isOpen(ChannelKind kind) const {
  const DataLink* link = find(kind);
  return link && link->isOpen();
}

bool ChannelSet::isVideoOpen() const {
  for (const ChannelKind kind : {s2Video, reliableVideo, realtimeVideo}) {
    if (const DataLink* link = find(kind)) return link->isOpen();
  }
  return true;
}

bool ChannelSet::hasUnsentData() const {
  return std::ranges::any_of(links_, [](const auto& entry) {
    const auto& [kind, link] = entry;
    return kind != pointer && !is_video(kind) && link->bufferedBytes() != 0;
  });
}

void ChannelSet::send(ChannelKind kind, const Json& message) {
  std::string text = message.dump();
  if (!isOpen(kind)) return;
  if (kind == control) {
    if (!sendQueue_.push(std::move(text), system_.now())) return life_.endSession(kStalled);
    return checkStall();
  }

  DataLink& link = *find(kind);
  if (kind == clipboard) {
    if (link.bufferedBytes() <= kMaxBufferedClipboardBytes) link.send(bytes_of(text));
  } else if (link.bufferedBytes() > kMaxBufferedBytes) {
    life_.endSession(kStalled);
  } else if (!link.send(bytes_of(text))) {
    life_.endSession("Control send failed");
  }
}

void ChannelSet::sendControl(std::string_view kind, Json payload) {
  send(control, channel_message(kind, std::move(payload)));
}

void ChannelSet::checkStall() {
  DataLink* link = find(control);
  if (life_.isOver() || !link) return;
  if (!sendQueue_.flush(*link, system_.now()) && !life_.ending()) life_.endSession(kStalled);
}

}  // namespace pelmar
