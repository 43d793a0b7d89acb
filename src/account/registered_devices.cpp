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
  refreshAt_.reset();
}

void RegisteredDevices::setVisible(bool visible) {
  visible_ = visible;
  stopFollowing();
  if (visible) refreshNow();
}

void RegisteredDevices::refreshNow() {
  failures_ = 0;
  refresh_registered_devices();
}

void RegisteredDevices::maintain(ServiceTime now) {
  if (!visible_) return;
  if (!services_.http.signedIn() || (feed_.isOpen() && !directory_.ownedBy(owner()))) {
    stopFollowing();
    directory_.markAllUnknown();
  } else if (feed_.isOpen()) {
    try {
      if (const std::optional<Json> list = feed_.read()) {
        apply_registered_devices(*list);
        failures_ = 0;
      }
    } catch (const std::exception& error) {
      registered_devices_failed(error);
    }
  } else if (refreshAt_ && now >= *refreshAt_) {
    refresh_registered_devices();
  }
}

void RegisteredDevices::refresh_registered_devices() {
  refreshAt_.reset();
  try {
    require(services_.http.signedIn(), "login");
    if (!directory_.ownedBy(owner())) {
      directory_.loadCached(owner(), cache_.read(owner()));
      lastFetch_.reset();
    }
    if (!lastFetch_ || monotonic_now() - *lastFetch_ >= kStatusLife) directory_.markAllUnknown();
    publish_registered_devices(directory_.empty() ? "기기 상태를 확인하고 있어요." : "");
    if (!visible_ || !feed_.start()) fetch();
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
  lastFetch_ = monotonic_now();
  publish_registered_devices();
}

void RegisteredDevices::registered_devices_failed(const std::exception& error) {
  feed_.reset();
  directory_.markAllUnknown();
  refreshAt_ = device_refresh_time(services_.http.now(), ++failures_, FailureFacts::of(error));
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
  refreshAt_.reset();
  lastFetch_.reset();
  failures_ = 0;
  directory_.clear();
}

void RegisteredDevices::forgetWithCache() {
  if (services_.store.hasCredential()) cache_.erase(owner());
  forget();
}

}  // namespace pelmar
