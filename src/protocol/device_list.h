#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmar {

constexpr std::size_t kMaxRegisteredDevices = 256;
constexpr std::size_t kMaxDeviceNameBytes = 160;

// A device of the account, as the service lists it.
struct RegisteredDevice {
  bool hasValidFields() const;
  bool isComputer() const { return platform == "Windows" || platform == "macOS"; }

  std::string id;
  std::string name;
  std::string platform;
  // In base64; its hash is the id.
  std::string publicKey;
  std::optional<Json> connectionStatus;
};

// Reads {"devices": [...]}, all or nothing. Failures carry a text for the user.
std::vector<RegisteredDevice> parse_device_list(const Json& document);

}  // namespace pelmar
