#pragma once

#include "protocol/channel_message.h"
#include "viewer/rtc/viewer_rtc.h"
#include "viewer/session/screen_configuration.h"

namespace pelmar {

// Stands between the host's messages and the session: only what agrees with the host's screen and
// stream so far gets through to the callbacks. Session thread.
class HostScreen {
 public:
  HostScreen(const ViewerAuthentication& authentication, const ViewerRTC::Callbacks& callbacks,
             std::function<void(const Signal&)> sendSignal)
      : authentication_(authentication),
        callbacks_(callbacks),
        sendSignal_(std::move(sendSignal)),
        record_(authentication.sessionId()) {}

  void receiveChannel(std::string_view label, ByteSpan bytes, bool binary);
  void acceptWindowsVideoOffer(const Json& offer);
  // The description of a Mac's accepted video offer.
  void acceptMacStream(const Json& description);
  // A control message from a Mac's video route.
  void receiveMacControl(const Json& message) { checkControl(kControlLabel, message); }
  // Calls `send` unless the message is a screen request that the host would refuse.
  bool sendControl(const Json& message, TimePoint now, const std::function<bool()>& send);
  void reportLateRequest(TimePoint now);

 private:
  void receiveFragment(ByteSpan bytes, bool binary);
  void checkControl(std::string_view label, const Json& message);
  bool admit(const std::string& kind, const Json& message);

  const ViewerAuthentication& authentication_;
  const ViewerRTC::Callbacks& callbacks_;
  const std::function<void(const Signal&)> sendSignal_;
  ScreenConfigurationRecord record_;
  std::string streamId_;
  Json stream_;
};

}  // namespace pelmar
