#pragma once

#include <map>

#include "api/data_channel_interface.h"
#include "base/bytes.h"
#include "viewer/rtc/client_life.h"

namespace pelmar {

constexpr std::size_t kMaxControlBytes = 128'000;

// The data channels that the host has opened. Session thread.
class ViewerChannels {
 public:
  using Receiver = std::function<void(std::string_view label, ByteSpan bytes, bool binary)>;

  // `opened` hears of each channel that opens. A Mac opens channels of its own.
  ViewerChannels(ClientLife& life, bool macHost, Receiver receive,
                 std::function<void(std::string_view label)> opened = {});
  ~ViewerChannels();

  // A channel that is not taken is closed.
  void accept(webrtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  // False also when the channel is backed up.
  bool send(std::string_view label, std::string_view text);
  // The parts go out as binary messages, each behind `prefix`, when the channel is open and
  // holds at most `limit` bytes with them and the margin. A refused part throws.
  bool sendParts(std::string_view label, std::string_view prefix, ByteSpan bytes,
                 std::size_t partBytes, std::size_t limit, std::size_t margin);
  void close();

 private:
  class Channel;

  ClientLife& life_;
  const bool macHost_;
  const Receiver receive_;
  const std::function<void(std::string_view)> opened_;
  std::map<std::string_view, std::unique_ptr<Channel>> channels_;
};

}  // namespace pelmar
