#include "protocol/device_list.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace pelmar {

bool RegisteredDevice::hasValidFields() const {
  constexpr std::size_t kMaxPlatformBytes = 32;
  return is_lower_hex(id, kKeyIdLength) && !name.empty() && name.size() <= kMaxDeviceNameBytes &&
         platform.size() <= kMaxPlatformBytes;
}

std::vector<RegisteredDevice> parse_device_list(const Json& document) {
  const Json* list = json_member(document, "devices");
  require(list && list->is_array() && list->size() <= kMaxRegisteredDevices,
          "등록된 기기 목록을 확인하지 못했어요.");

  std::vector<RegisteredDevice> devices;
  for (const Json& entry : *list) {
    RegisteredDevice device{entry.at("id"), entry.at("name"), entry.at("platform")};
    require(device.hasValidFields() &&
                std::ranges::find(devices, device.id, &RegisteredDevice::id) == devices.end(),
            "등록된 기기 정보가 올바르지 않아요.");
    device.publicKey = entry.at("public_key").get<std::string>();
    const Bytes key = base64_decode(device.publicKey);
    require(key.size() == sizeof(PublicKey) && key_id_of(key) == device.id,
            "등록된 기기 신원이 맞지 않아요.");
    if (const Json* status = json_member(entry, "connectionStatus")) {
      device.connectionStatus.emplace(*status);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace pelmar
