#include "viewer/rtc/viewer_channels.h"

#include "base/error.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

constexpr std::uint64_t kMaxBufferedBytes = 262'144;

struct ChannelRule {
  std::string_view label;
  std::size_t maxBytes;
  bool ordered = true;
  // The session ends with it.
  bool essential = false;
};

constexpr ChannelRule kRules[] = {
    {.label = kControlLabel, .maxBytes = kMaxControlBytes, .essential = true},
    {.label = kPointerLabel, .maxBytes = kMaxControlBytes, .ordered = false},
    {.label = kReliableVideoLabel, .maxBytes = 1'048'576, .essential = true},
    {.label = kClipboardLabel, .maxBytes = kMaxControlBytes},
    {.label = kFilesLabel, .maxBytes = 262'144},
};

}  // namespace

class ViewerChannels::Channel final : private webrtc::DataChannelObserver {
 public:
  Channel(ViewerChannels& owner, const ChannelRule& rule,
          webrtc::scoped_refptr<webrtc::DataChannelInterface> channel)
      : owner_(owner), rule_(rule), channel_(std::move(channel)) {
    channel_->RegisterObserver(this);
  }
  ~Channel() override {
    channel_->UnregisterObserver();
    channel_->Close();
  }

  bool send(std::string_view text) {
    return channel_->state() == webrtc::DataChannelInterface::kOpen &&
           channel_->buffered_amount() <= kMaxBufferedBytes &&
           channel_->Send({webrtc::CopyOnWriteBuffer(text.data(), text.size()), /*binary=*/true});
  }

 private:
  void OnStateChange() override {
    if (rule_.essential && channel_->state() == webrtc::DataChannelInterface::kClosed) {
      owner_.life_.fail("Viewer channel closed");
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    owner_.life_.guard([&] {
      require(buffer.size() <= rule_.maxBytes, "Viewer channel packet exceeds bound");
      owner_.receive_(rule_.label, {buffer.data.cdata(), buffer.size()}, buffer.binary);
    });
  }

  ViewerChannels& owner_;
  const ChannelRule& rule_;
  const webrtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
};

ViewerChannels::ViewerChannels(ClientLife& life, Receiver receive)
    : life_(life), receive_(std::move(receive)) {}

ViewerChannels::~ViewerChannels() = default;

void ViewerChannels::accept(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  const ChannelRule* rule = std::ranges::find(kRules, channel->label(), &ChannelRule::label);
  const bool wanted = rule != std::end(kRules);
  if (wanted && channels_.contains(rule->label)) life_.fail("Duplicate viewer channel");
  if (wanted && channel->ordered() != rule->ordered) life_.fail("Invalid viewer channel order");
  if (!wanted || !life_.isLive()) return channel->Close();
  channels_[rule->label] = std::make_unique<Channel>(*this, *rule, std::move(channel));
}

bool ViewerChannels::send(std::string_view label, std::string_view text) {
  const auto found = channels_.find(label);
  return found != channels_.end() && found->second->send(text);
}

void ViewerChannels::close() { channels_.clear(); }

}  // namespace pelmar
