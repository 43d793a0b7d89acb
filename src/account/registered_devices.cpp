#include "account/registered_devices.h"

#include "account/retry_windows.h"

namespace pelmar {
namespace {

constexpr Seconds kStatusLife{15};

}  // namespace

void RegisteredDevices::publish_registered_devices(const std::string& notice) const {
  Json view = directory_.view();
  view["notice"] = notice;
  services_.emit({{"type", "registeredDevices"}, {"value", std::move(view)}});
}

void RegisteredDevices::stopFollowing() {
  feed_.reset();
  deviceRefreshAt_.reset();
}

void RegisteredDevices::setVisible(bool visible) {
  directoryVisible_ = visible;
  stopFollowing();
  if (visible) refreshNow();
}

void RegisteredDevices::refreshNow() {
  deviceRefreshFailures_ = 0;
  refresh_registered_devices();
}

void RegisteredDevices::maintain(ServiceTime now) {
  if (!directoryVisible_) return;
  if (!services_.http.signedIn() || (feed_.isOpen() && !directory_.ownedBy(owner()))) {
    stopFollowing();
    directory_.markAllUnknown();
  } else if (feed_.isOpen()) {
    try {
      if (const std::optional<Json> list = feed_.read()) {
        apply_registered_devices(*list);
        deviceRefreshFailures_ = 0;
      }
    } catch (const std::exception& error) {
      registered_devices_failed(error);
    }
  } else if (deviceRefreshAt_ && now >= *deviceRefreshAt_) {
    refresh_registered_devices();
  }
}

void RegisteredDevices::refresh_registered_devices() {
  deviceRefreshAt_.reset();
  try {
    require(services_.http.signedIn(), "login");
    if (!directory_.ownedBy(owner())) {
      directory_.loadCached(owner(), cache_.read(owner()));
      lastDeviceFetch_.reset();
    }
    if (!lastDeviceFetch_ || monotonic_now() - *lastDeviceFetch_ >= kStatusLife)
      directory_.markAllUnknown();
    publish_registered_devices(directory_.empty() ? "기기 상태를 확인하고 있어요." : "");
    if (!directoryVisible_ || !feed_.start()) fetch();
  } catch (const std::exception& error) {
    registered_devices_failed(error);
  }
}

void RegisteredDevices::fetch() {
  apply_registered_devices(services_.http.request("GET", "/v1/devices"));
}

void RegisteredDevices::apply_registered_devices(const Json& document) {
  directory_.parse_registered_devices(owner(), document);
  cache_.write(directory_.rowsWithoutStatus());
  lastDeviceFetch_ = monotonic_now();
  publish_registered_devices();
}

void RegisteredDevices::registered_devices_failed(const std::exception& error) {
  feed_.reset();
  directory_.markAllUnknown();
  deviceRefreshAt_ =
      device_refresh_time(services_.http.now(), ++deviceRefreshFailures_, FailureFacts::of(error));
  publish_registered_devices(
      "기기 상태를 확인하지 못했어요. 새로고침하거나 연결할 기기를 선택해 주세요.");
}

void RegisteredDevices::remove(const std::string& id) {
  services_.http.request("DELETE", "/v1/devices/" + id);
  directory_.remove(id);
  cache_.write(directory_.rowsWithoutStatus());
}

void RegisteredDevices::forget() {
  feed_.reset(/*forgetVersion=*/true);
  deviceRefreshAt_.reset();
  lastDeviceFetch_.reset();
  deviceRefreshFailures_ = 0;
  directory_.clear();
}

void RegisteredDevices::forgetWithCache() {
  if (services_.store.hasCredential()) cache_.erase(owner());
  forget();
}

}  // namespace pelmar
