#include "ipc/relay_store.h"

#include <gmock/gmock.h>

#include "base/registry.h"

namespace pelmar {
namespace {

const std::string kHost(64, 'a');
const std::string kViewer(64, 'b');
const std::string kOther(64, 'c');
constexpr const wchar_t* kOwner = L"S-1-5-21-100-200-300-1001";

TEST(RelayStore, OwnersAreComparedAsSids) {
  ASSERT_EQ(remove_relay_viewer(""), 0u);
  ASSERT_EQ(enroll_relay_viewer(kOwner, kHost, kViewer), 0u);
  EXPECT_EQ(read_relay_value(L"OwnerSid"), kOwner);
  EXPECT_TRUE(is_relay_owner(kOwner));
  // Another spelling of the same user is the same owner, and keeps its viewers.
  EXPECT_TRUE(is_relay_owner(L"s-1-5-21-100-200-300-1001"));
  EXPECT_TRUE(is_relay_owner(L"S-1-5-21-100-200-300-01001"));
  ASSERT_EQ(enroll_relay_viewer(L"s-1-5-21-100-200-300-1001", kHost, kOther), 0u);
  EXPECT_EQ(read_relay_value(L"OwnerSid"), kOwner) << "written as Windows writes it";
  EXPECT_THAT(Registry::machine64(L"SOFTWARE\\Pelmar\\LockScreenRelay")
                  .readStrings(L"ViewerKeyIDs", 4164)
                  .value,
              testing::ElementsAre(std::wstring(kViewer.begin(), kViewer.end()),
                                   std::wstring(kOther.begin(), kOther.end())));

  for (const wchar_t* other : {L"S-1-5-21-100-200-300-1002", L"S-1-5-21-100-200-300-1001x", L""})
    EXPECT_FALSE(is_relay_owner(other)) << other;
  // What is no SID is refused before anything is written.
  EXPECT_EQ(enroll_relay_viewer(L"owner", kHost, kViewer),
            static_cast<std::uint32_t>(ERROR_INVALID_DATA));
  EXPECT_EQ(read_relay_value(L"OwnerSid"), kOwner);
  EXPECT_EQ(remove_relay_viewer(""), 0u);
}

}  // namespace
}  // namespace pelmar
