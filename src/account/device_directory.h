#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/device_list.h"

namespace pelmar {

// An account as seen from one device.
struct DirectoryOwner {
  bool operator==(const DirectoryOwner&) const = default;

  std::string userId;
  std::string deviceId;
};

// The devices of the account. Its generation changes with every change other than a status, and a
// command from the window must name the generation that it was shown. Account thread only.
class DeviceDirectory {
 public:
  bool ownedBy(const DirectoryOwner& owner) const { return owner == owner_; }
  bool empty() const { return devices_.empty(); }
  const std::string& generation() const { return generation_; }

  // From the service. A list that does not check out changes nothing.
  void parse_registered_devices(const DirectoryOwner& owner, const Json& document);
  // Only for show: without a generation no command can name these rows.
  void loadCached(const DirectoryOwner& owner, const Json& rows);
  void clear() { *this = {}; }
  void markAllUnknown();
  void remove(const std::string& id);

  // {"rows", "generation"}
  Json view() const;
  Json rowsWithoutStatus() const;
  std::string nameOf(const std::string& id) const;

  bool knowsOtherDevice(const DirectoryOwner& owner, const std::string& id) const;
  bool selectionValid(const DirectoryOwner& owner, const std::string& id,
                      const std::string& generation) const;
  // {"id", "name", "platform", "publicKey"}
  std::optional<Json> selectedComputer(const DirectoryOwner& owner, const std::string& id,
                                       const std::string& generation) const;

 private:
  const RegisteredDevice* find(const std::string& id) const;
  Json rowOf(const RegisteredDevice& device) const;

  DirectoryOwner owner_;
  std::string generation_;
  // By name, then id.
  std::vector<RegisteredDevice> devices_;
};

// Keeps the rows in the registry, so that the list shows at once after a start.
class DeviceDirectoryCache {
 public:
  // Also chooses whose rows `write` saves.
  Json read(const DirectoryOwner& owner);
  void write(const Json& rows);
  void erase(const DirectoryOwner& owner);

 private:
  std::wstring valueName_;
  std::string lastText_;
};

}  // namespace pelmar
