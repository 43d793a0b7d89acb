#pragma once

#include "account/account_services.h"
#include "account/device_directory.h"
#include "transport/directory_feed.h"

namespace pelmar {

// Keeps the device directory fresh and the window told. Account thread only.
class RegisteredDevices {
 public:
  explicit RegisteredDevices(const AccountServices& services)
      : services_(services), feed_(services.http) {}

  const DeviceDirectory& directory() const { return directory_; }
  DirectoryOwner owner() const { return {services_.store.userId(), services_.store.deviceId()}; }

  // While a window shows the list it is followed live.
  void setVisible(bool visible);
  void refreshNow();
  void maintain(ServiceTime now);

  // One plain request, whose failure is the caller's.
  void fetch();
  // Removes the device from the account.
  void remove(const std::string& id);

  // For a change of identity, and with its cache for signing out.
  void forget();
  void forgetWithCache();

  void publish_registered_devices(const std::string& notice = {}) const;

 private:
  void refresh_registered_devices();
  void apply_registered_devices(const Json& document);
  void registered_devices_failed(const std::exception& error);
  void stopFollowing();

  const AccountServices& services_;
  DeviceDirectory directory_;
  DeviceDirectoryCache cache_;
  DirectoryFeed feed_;
  bool directoryVisible_ = false;
  int deviceRefreshFailures_ = 0;
  std::optional<ServiceTime> deviceRefreshAt_;
  std::optional<TimePoint> lastDeviceFetch_;
};

}  // namespace pelmar
