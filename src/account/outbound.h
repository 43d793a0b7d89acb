#pragma once

#include "account/outbound_connection.h"
#include "account/registered_devices.h"

namespace pelmar {

// This PC as a viewer: the commands that start and cancel the one outbound connection, and what the
// window is told about it. No failure leaves here. Account thread only.
class Outbound {
 public:
  Outbound(const AccountServices& services, RegisteredDevices& devices,
           const ViewerFactory& makeViewer)
      : services_(services), devices_(devices), makeViewer_(makeViewer) {}

  bool isBusy() const { return connection_.has_value(); }

  void connectCode(const Json& command);
  void connectComputer(const Json& command);
  void cancel();
  // Ends the connection, if there is one, and lets the window stop waiting for it.
  void abandon(const std::string& reason);
  void maintain(ServiceTime now);

  // An empty reason leaves a session that ended by itself with its own.
  void end_viewer_connection(const std::string& reason);

 private:
  std::optional<Json> select(const Json& command, std::uint64_t intent);
  void begin(std::uint64_t intent, const char* notice);
  bool finishEndedSession();
  void publish_viewer_notice(const std::string& text, bool adapterUnavailable = false) const;

  const AccountServices& services_;
  RegisteredDevices& devices_;
  const ViewerFactory& makeViewer_;
  std::optional<OutboundConnection> connection_;
};

}  // namespace pelmar
