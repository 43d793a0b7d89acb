/*
 * Takes in the data channels that a host opens, passes their messages to one receiver and sends on
 * them by label. accept looks the label up in kRules and wraps a wanted channel in a Channel,
 * which registers itself as the WebRTC observer and is kept in channels_. Messages and openings
 * run through ClientLife's guard, so a standard exception in a handler becomes a failure of the
 * session. The ClientLife is held by reference and must outlive this object.
 */
#include "viewer/rtc/viewer_channels.h"

#include "base/error.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

// Compared with what is already waiting, without the new message, so a send can take the buffer
// above it.
constexpr std::uint64_t kMaxBufferedBytes = 262'144;

enum class Host { any, windows, mac };

struct ChannelRule {
  std::string_view label;
  std::size_t maxBytes;
  bool ordered = true;
  // The session ends with it.
  bool essential = false;
  Host host = Host::any;
};

// These have static lifetime, so the string_view keys of channels_ and each Channel's rule_ stay
// valid however long they are held.
constexpr ChannelRule kRules[] = {
    {.label = kControlLabel, .maxBytes = kMaxControlBytes, .essential = true},
    {.label = kPointerLabel, .maxBytes = kMaxControlBytes, .ordered = false},
    {.label = kReliableVideoLabel, .maxBytes = 1'048'576, .essential = true},
    {.label = kClipboardLabel, .maxBytes = kMaxControlBytes},
    {.label = kFilesLabel, .maxBytes = 262'144, .host = Host::windows},
    {.label = kFileTransferLabel, .maxBytes = 262'144, .host = Host::mac},
    {.label = kMediaLabel, .maxBytes = 262'144, .host = Host::mac},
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
    // Unregistering first keeps the state change caused by Close from reaching an object that is
    // being destroyed, or from counting as a lost essential channel.
    channel_->UnregisterObserver();
    channel_->Close();
  }

  bool sendParts(std::string_view prefix, ByteSpan bytes, std::size_t partBytes, std::size_t limit,
                 std::size_t margin) {
    // All the bytes must fit before the first part goes out. The repeated prefixes are not in this
    // sum, so only the margin leaves room for them.
    if (channel_->state() != webrtc::DataChannelInterface::kOpen ||
        channel_->buffered_amount() + bytes.size() + margin > limit) {
      return false;
    }
    // With 2500 bytes and partBytes 1000 the parts are 1000, 1000 and 500. partBytes must be above
    // 0, or the loop would not advance. Empty bytes send nothing and return true.
    for (std::size_t at = 0; at < bytes.size(); at += partBytes) {
      const ByteSpan part = bytes.subspan(at, std::min(partBytes, bytes.size() - at));
      webrtc::CopyOnWriteBuffer message(prefix.data(), prefix.size(), prefix.size() + part.size());
      message.AppendData(part.data(), part.size());
      require(channel_->Send({message, /*binary=*/true}), "Mac video control send failed");
    }
    return true;
  }

  bool send(std::string_view text) {
    return channel_->state() == webrtc::DataChannelInterface::kOpen &&
           channel_->buffered_amount() <= kMaxBufferedBytes &&
           channel_->Send({webrtc::CopyOnWriteBuffer(text.data(), text.size()), /*binary=*/true});
  }

 private:
  void OnStateChange() override {
    if (channel_->state() == webrtc::DataChannelInterface::kOpen && owner_.opened_) {
      owner_.life_.guard([&] { owner_.opened_(rule_.label); });
    }
    if (rule_.essential && channel_->state() == webrtc::DataChannelInterface::kClosed) {
      owner_.life_.fail("Viewer channel closed");
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    owner_.life_.guard([&] {
      // guard turns this into fail, so one oversized message ends the session even on a channel
      // that is not essential.
      require(buffer.size() <= rule_.maxBytes, "Viewer channel packet exceeds bound");
      owner_.receive_(rule_.label, {buffer.data.cdata(), buffer.size()}, buffer.binary);
    });
  }

  ViewerChannels& owner_;
  const ChannelRule& rule_;
  const webrtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
};

ViewerChannels::ViewerChannels(ClientLife& life, bool macHost, Receiver receive,
                               std::function<void(std::string_view)> opened)
    : life_(life), macHost_(macHost), receive_(std::move(receive)), opened_(std::move(opened)) {}

ViewerChannels::~ViewerChannels() = default;

void ViewerChannels::accept(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  const ChannelRule* rule = std::ranges::find(kRules, channel->label(), &ChannelRule::label);
  const Host host = macHost_ ? Host::mac : Host::windows;
  const bool wanted = rule != std::end(kRules) && (rule->host == Host::any || rule->host == host);
  // fail does not throw; the isLive test below is what then closes the channel.
  if (wanted && channels_.contains(rule->label)) life_.fail("Duplicate viewer channel");
  if (wanted && channel->ordered() != rule->ordered) life_.fail("Invalid viewer channel order");
  // An unknown label, or one meant for the other kind of host, is closed without failing the
  // session.
  if (!wanted || !life_.isLive()) return channel->Close();
  // Read before channel is moved from. The opening of an already open channel has passed before
  // the observer was registered, so it is announced below, once the channel is in channels_ and
  // can be sent on.
  const bool open = channel->state() == webrtc::DataChannelInterface::kOpen;
  channels_[rule->label] = std::make_unique<Channel>(*this, *rule, std::move(channel));
  if (open && opened_) life_.guard([&] { opened_(rule->label); });
}

bool ViewerChannels::send(std::string_view label, std::string_view text) {
  const auto found = channels_.find(label);
  return found != channels_.end() && found->second->send(text);
}

bool ViewerChannels::sendParts(std::string_view label, std::string_view prefix, ByteSpan bytes,
                               std::size_t partBytes, std::size_t limit, std::size_t margin) {
  const auto found = channels_.find(label);
  return found != channels_.end() &&
         found->second->sendParts(prefix, bytes, partBytes, limit, margin);
}

void ViewerChannels::close() { channels_.clear(); }

}  // namespace pelmar
