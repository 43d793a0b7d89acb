#include "account/device_directory.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/error.h"
#include "base/registry.h"
#include "base/session_id.h"
#include "base/text.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

constexpr DWORD kMaxCacheBytes = 131'072;

auto identity_of(const RegisteredDevice& device) {
  return std::tie(device.name, device.id, device.platform, device.publicKey);
}

Registry cache_key() { return {HKEY_CURRENT_USER, L"Software\\PelmarWindows\\DeviceDirectory"}; }

std::wstring cache_name(const DirectoryOwner& owner) {
  return utf8_to_wide(sha256_hex(bytes_of(owner.userId + '\n' + owner.deviceId)));
}

}  // namespace

void DeviceDirectory::parse_registered_devices(const DirectoryOwner& owner, const Json& document) {
  require(!owner.userId.empty() && is_lower_hex(owner.deviceId, kKeyIdLength),
          "등록된 기기 목록을 확인하지 못했어요.");
  std::vector<RegisteredDevice> devices = parse_device_list(document);
  std::ranges::sort(devices, {}, identity_of);
  if (generation_.empty() || !ownedBy(owner) ||
      !std::ranges::equal(devices, devices_, {}, identity_of, identity_of)) {
    generation_ = new_session_id();
  }
  owner_ = owner;
  devices_ = std::move(devices);
}

void DeviceDirectory::loadCached(const DirectoryOwner& owner, const Json& rows) {
  clear();
  owner_ = owner;
  if (!rows.is_array() || rows.size() > kMaxRegisteredDevices) return;
  for (const Json& row : rows) {
    const auto platform = json_string(row, "platform");
    RegisteredDevice device{json_string(row, "id").value_or(""),
                            json_string(row, "name").value_or(""), platform.value_or("")};
    if (platform && device.hasValidFields() && !find(device.id))
      devices_.push_back(std::move(device));
  }
  std::ranges::sort(devices_, {}, identity_of);
  markAllUnknown();
}

void DeviceDirectory::markAllUnknown() {
  for (RegisteredDevice& device : devices_) device.connectionStatus.emplace("unknown");
}

void DeviceDirectory::remove(const std::string& id) {
  std::erase_if(devices_, [&](const RegisteredDevice& device) { return device.id == id; });
  generation_ = new_session_id();
}

const RegisteredDevice* DeviceDirectory::find(const std::string& id) const {
  const auto device = std::ranges::find(devices_, id, &RegisteredDevice::id);
  return device == devices_.end() ? nullptr : &*device;
}

Json DeviceDirectory::rowOf(const RegisteredDevice& device) const {
  return {{"id", device.id},
          {"name", device.name},
          {"platform", device.platform},
          {"self", device.id == owner_.deviceId}};
}

Json DeviceDirectory::view() const {
  Json rows = Json::array();
  for (const RegisteredDevice& device : devices_) {
    rows.push_back(rowOf(device));
    if (device.connectionStatus) rows.back()["connectionStatus"] = *device.connectionStatus;
  }
  return {{"rows", std::move(rows)}, {"generation", generation_}};
}

Json DeviceDirectory::rowsWithoutStatus() const {
  Json rows = Json::array();
  for (const RegisteredDevice& device : devices_) rows.push_back(rowOf(device));
  return rows;
}

std::string DeviceDirectory::nameOf(const std::string& id) const {
  const RegisteredDevice* device = find(id);
  return device ? device->name : "";
}

bool DeviceDirectory::knowsOtherDevice(const DirectoryOwner& owner, const std::string& id) const {
  const RegisteredDevice* device = find(id);
  return ownedBy(owner) && id != owner.deviceId && device && device->isComputer();
}

bool DeviceDirectory::selectionValid(const DirectoryOwner& owner, const std::string& id,
                                     const std::string& generation) const {
  return !generation_.empty() && generation == generation_ && ownedBy(owner) &&
         id != owner.deviceId && find(id);
}

std::optional<Json> DeviceDirectory::selectedComputer(const DirectoryOwner& owner,
                                                      const std::string& id,
                                                      const std::string& generation) const {
  if (!selectionValid(owner, id, generation) || !knowsOtherDevice(owner, id)) return std::nullopt;
  const RegisteredDevice& device = *find(id);
  return std::make_optional(Json{{"id", id},
                                 {"name", device.name},
                                 {"platform", device.platform},
                                 {"publicKey", device.publicKey}});
}

Json DeviceDirectoryCache::read(const DirectoryOwner& owner) {
  valueName_ = cache_name(owner);
  lastText_ = text_of(cache_key().readBinary(valueName_.c_str(), kMaxCacheBytes).value);
  const Json rows = try_parse_json(lastText_, kMaxCacheBytes).value_or(Json());
  return rows.is_array() ? rows : Json::array();
}

void DeviceDirectoryCache::write(const Json& rows) {
  std::string text = dump_json(rows);
  if (valueName_.empty() || text.size() > kMaxCacheBytes || text == lastText_) return;
  if (cache_key().writeBinary(valueName_.c_str(), bytes_of(text)) == ERROR_SUCCESS) {
    lastText_ = std::move(text);
  }
}

void DeviceDirectoryCache::erase(const DirectoryOwner& owner) {
  cache_key().removeValue(cache_name(owner).c_str());
  *this = {};
}

}  // namespace pelmar
