#include "account/device_directory.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/testing.h"

namespace pelmar {
namespace {

std::string id_of(std::uint8_t number) { return key_id_of(PublicKey{number}); }

Json device(std::uint8_t number, const std::string& name, const char* platform) {
  return {{"id", id_of(number)},
          {"name", name},
          {"platform", platform},
          {"public_key", base64_encode(PublicKey{number})},
          {"connectionStatus", "online"}};
}

class Directory : public testing::Test {
 protected:
  Directory() { parse(); }

  void parse() { directory.parse_registered_devices(owner, {{"devices", devices}}); }

  const DirectoryOwner owner{"user", id_of(1)};
  Json devices = {device(1, "Office", "Windows"), device(2, "mac", "macOS"),
                  device(3, "Phone", "iOS")};
  DeviceDirectory directory;
};

TEST_F(Directory, ItsGenerationIgnoresOrderAndStatusOnly) {
  const std::string first = directory.generation();
  std::swap(devices[0], devices[2]);
  devices[1]["connectionStatus"] = "offline";
  parse();
  EXPECT_EQ(directory.generation(), first);
  EXPECT_EQ(directory.view().at("rows").back().at("connectionStatus"), "offline");

  devices[1]["name"] = "Mac";
  parse();
  const std::string second = directory.generation();
  EXPECT_NE(second, first);
  EXPECT_EQ(directory.view().at("rows").front().at("name"), "Mac");
  directory.remove(id_of(9));
  EXPECT_NE(directory.generation(), second);
}

TEST_F(Directory, ABadListChangesNothing) {
  const Json before = directory.view();
  Json impostor = device(4, "Impostor", "Windows");
  impostor["id"] = id_of(5);
  const std::pair<Json, const char*> cases[] = {
      {impostor, "등록된 기기 신원이 맞지 않아요."},
      {device(1, "Twin", "Windows"), "등록된 기기 정보가 올바르지 않아요."},
      {device(4, std::string(161, 'n'), "Windows"), "등록된 기기 정보가 올바르지 않아요."},
  };
  for (const auto& [entry, text] : cases) {
    devices[2] = entry;
    EXPECT_FAILS(parse(), text);
    EXPECT_EQ(directory.view(), before);
  }
}

TEST_F(Directory, ACommandMustNameAnotherDeviceOfTheListThatWasShown) {
  const std::string shown = directory.generation();
  EXPECT_TRUE(directory.selectionValid(owner, id_of(3), shown));
  EXPECT_FALSE(directory.selectionValid(owner, id_of(3), "older"));
  EXPECT_FALSE(directory.selectionValid(owner, owner.deviceId, shown));
  EXPECT_FALSE(directory.selectionValid(owner, id_of(9), shown));
  EXPECT_FALSE(directory.selectionValid({"other", owner.deviceId}, id_of(3), shown));

  EXPECT_FALSE(directory.selectedComputer(owner, id_of(3), shown));
  EXPECT_EQ(directory.selectedComputer(owner, id_of(2), shown).value().at("publicKey"),
            devices[1].at("public_key"));
}

TEST_F(Directory, CachedRowsAreOnlyForShow) {
  DeviceDirectoryCache cache;
  cache.read(owner);
  Json rows = directory.rowsWithoutStatus();
  rows.push_back(Json(rows[0]));
  rows.push_back(42);
  cache.write(rows);
  EXPECT_TRUE(DeviceDirectoryCache().read({"other", owner.deviceId}).empty());

  DeviceDirectory restored;
  restored.loadCached(owner, DeviceDirectoryCache().read(owner));
  directory.markAllUnknown();
  EXPECT_EQ(restored.view().at("rows"), directory.view().at("rows"));
  EXPECT_TRUE(restored.knowsOtherDevice(owner, id_of(2)));
  EXPECT_FALSE(restored.selectionValid(owner, id_of(2), restored.generation()));

  cache.erase(owner);
  cache.write(rows);
  EXPECT_TRUE(cache.read(owner).empty());
}

}  // namespace
}  // namespace pelmar
