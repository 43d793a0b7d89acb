#pragma once

#include "api/data_channel_interface.h"
#include "protocol/data_link.h"

namespace pelmar {

// A WebRTC data channel. Its events come on the connection's signalling thread.
class RtcDataLink final : public DataLink, private webrtc::DataChannelObserver {
 public:
  explicit RtcDataLink(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel)
      : channel_(std::move(channel)) {}
  ~RtcDataLink() override {
    channel_->UnregisterObserver();
    channel_->Close();
  }

  void listen(Events events) override {
    events_ = std::move(events);
    channel_->RegisterObserver(this);
  }

  std::string label() const override { return channel_->label(); }
  bool ordered() const override { return channel_->ordered(); }
  State state() const override { return static_cast<State>(channel_->state()); }
  std::uint64_t bufferedBytes() const override { return channel_->buffered_amount(); }
  void close() override { channel_->Close(); }

  bool send(ByteSpan bytes) override {
    return channel_->Send({webrtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), /*binary=*/true});
  }
  bool sendText(std::string_view text) override {
    return channel_->Send(webrtc::DataBuffer(std::string(text)));
  }

 private:
  void OnStateChange() override {
    if (events_.stateChanged) events_.stateChanged();
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    if (!buffer.binary && events_.receivedText) return events_.receivedText();
    if (events_.received) events_.received({buffer.data.cdata(), buffer.size()});
  }
  void OnBufferedAmountChange(std::uint64_t) override {
    if (events_.bufferedAmountChanged) events_.bufferedAmountChanged();
  }

  const webrtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  Events events_;
};

}  // namespace pelmar
