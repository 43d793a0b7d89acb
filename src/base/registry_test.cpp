#include "base/registry.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// The 64-bit view opens keys for each change; the plain view names them in one call.
TEST(Registry, TheSixtyFourBitViewWritesReadsAndRemovesLikeThePlainOne) {
  const std::wstring path = L"SOFTWARE\\Pelmar\\RegistryTest";
  const Registry wide = Registry::machine64(path);
  const Registry plain(HKEY_LOCAL_MACHINE, path);
  ASSERT_EQ(wide.writeDword(L"Enabled", 1), ERROR_SUCCESS);
  ASSERT_EQ(wide.writeStrings(L"Ids", {L"a", L"b"}), ERROR_SUCCESS);
  ASSERT_EQ(wide.subkey(L"Inner").writeString(L"Name", L"x"), ERROR_SUCCESS);

  EXPECT_EQ(plain.readDword(L"Enabled").value, 1u);
  EXPECT_EQ(wide.readStrings(L"Ids").value, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(wide.subkey(L"Inner").readString(L"Name").value, L"x");
  EXPECT_EQ(wide.valueNames().value.size(), 2u);
  EXPECT_EQ(wide.probe(L"Enabled", RRF_RT_REG_DWORD), ERROR_SUCCESS);

  EXPECT_EQ(wide.removeValue(L"Enabled"), ERROR_SUCCESS);
  EXPECT_EQ(wide.removeValue(L"Enabled"), ERROR_SUCCESS);
  EXPECT_TRUE(plain.readDword(L"Enabled").missing());

  EXPECT_EQ(wide.removeKey(), ERROR_SUCCESS);
  EXPECT_TRUE(plain.subkey(L"Inner").readString(L"Name").missing());
  EXPECT_TRUE(plain.readStrings(L"Ids").missing());
  EXPECT_EQ(wide.removeKey(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace pelmar
