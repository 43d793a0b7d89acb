#include "control/host_control_server.h"

#include <cstring>
#include <vector>

#include "base/testing.h"
#include "control/host_launch.h"
#include "control/relay_requests.h"

namespace pelmar::control {
namespace {

std::vector<std::uint8_t> message(std::uint32_t magic, std::uint16_t command, std::uint16_t value,
                                  std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 'a');
  if (size >= 8) {
    std::memcpy(bytes.data(), &magic, 4);
    std::memcpy(bytes.data() + 4, &command, 2);
    std::memcpy(bytes.data() + 6, &value, 2);
  }
  return bytes;
}

TEST(HostControlRequest, OnlyTheRightSizeMagicAndValuePass) {
  struct Case {
    std::uint32_t magic;
    std::uint16_t command;
    std::uint16_t value;
    std::size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {kHostControlMagic, 1, 0, 8, true},    {kHostControlMagic, 1, 2, 8, true},
      {kHostControlMagic, 2, 2, 8, true},    {kHostControlMagic, 3, 0, 136, true},
      {kHostControlMagic, 4, 0, 136, true},  {kHostControlMagic, 9, 0, 8, true},
      {kHostControlMagic, 1, 3, 8, false},   {kHostControlMagic, 1, 0, 9, false},
      {kHostControlMagic, 1, 0, 7, false},   {kHostControlMagic, 1, 0, 136, false},
      {kHostControlMagic, 1, 0, 137, false}, {kHostControlMagic, 3, 0, 8, false},
      {kHostControlMagic, 4, 0, 135, false}, {0x54534851, 1, 0, 8, false},
      {kHostControlMagic, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = message(c.magic, c.command, c.value, c.size);
    const std::optional<HostControlRelayRequest> request = parse_host_control_request(bytes);
    EXPECT_EQ(request.has_value(), c.accepted) << c.command << " " << c.value << " " << c.size;
    if (request && c.size == 136) EXPECT_EQ(request->viewerKeyId[63], 'a');
  }
}

TEST(RelayKeyIds, AreSixtyFourLowercaseHexCharactersWithoutZeros) {
  std::array<char, 64> field{};
  field.fill('f');
  EXPECT_TRUE(is_key_id(key_id_field(field)));
  field[10] = 'F';
  EXPECT_FALSE(is_key_id(key_id_field(field)));
  field[10] = '\0';
  EXPECT_EQ(key_id_field(field), "");
  field.fill('0');
  EXPECT_TRUE(is_key_id(key_id_field(field)));
  EXPECT_FALSE(is_key_id(std::string(63, 'a')));
}

TEST(RelayRequests, OnlyViewerCommandsWithKeyIdsChangeTheList) {
  std::array<char, 64> id{};
  id.fill('a');
  std::array<char, 64> other{};
  other.fill('0');
  std::array<char, 64> upper{};
  upper.fill('A');
  const auto request = [](HostControlCommand command, std::array<char, 64> host,
                          std::array<char, 64> viewer) {
    return HostControlRelayRequest{
        .head = {.command = command}, .hostKeyId = host, .viewerKeyId = viewer};
  };
  const std::optional<RelayChange> enroll =
      read_relay_change(request(HostControlCommand::enrollViewer, id, other));
  ASSERT_TRUE(enroll);
  EXPECT_TRUE(enroll->enroll);
  EXPECT_EQ(enroll->hostKeyId, std::string(64, 'a'));
  EXPECT_EQ(enroll->viewerKeyId, std::string(64, '0'));
  EXPECT_FALSE(read_relay_change(request(HostControlCommand::enrollViewer, id, upper)));
  EXPECT_FALSE(read_relay_change(request(HostControlCommand::enrollViewer, {}, id)));

  const std::optional<RelayChange> removeAll =
      read_relay_change(request(HostControlCommand::removeViewer, id, {}));
  ASSERT_TRUE(removeAll);
  EXPECT_FALSE(removeAll->enroll);
  EXPECT_EQ(removeAll->viewerKeyId, "");
  EXPECT_EQ(read_relay_change(request(HostControlCommand::removeViewer, {}, id))->viewerKeyId,
            std::string(64, 'a'));
  EXPECT_FALSE(read_relay_change(request(HostControlCommand::removeViewer, {}, upper)));
  EXPECT_FALSE(read_relay_change(request(HostControlCommand::startHost, id, id)));
}

TEST(RelayRequests, ARemovalNeedsAValidIdOrAllZeros) {
  HostControlRelayRequest request{.head = {.command = HostControlCommand::removeViewer}};
  request.viewerKeyId[0] = 'a';
  // Only the first byte is set: 63 zeros after it are no key id.
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID user = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&authority, 5, 21, 1, 2, 3, 1001, 0, 0, 0, &user));
  EXPECT_EQ(apply_relay_request(request, user), static_cast<std::uint32_t>(ERROR_INVALID_DATA));
  HostControlRelayRequest enroll{.head = {.command = HostControlCommand::enrollViewer}};
  enroll.hostKeyId.fill('a');
  enroll.viewerKeyId.fill('B');
  EXPECT_EQ(apply_relay_request(enroll, user), static_cast<std::uint32_t>(ERROR_INVALID_DATA));
  EXPECT_EQ(apply_relay_request(enroll, nullptr), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  FreeSid(user);
}

TEST(ServiceHostCommandLine, NamesTheModeAndTheResumedEventOnlyForARelaunch) {
  EXPECT_EQ(service_host_arguments(12, 34, HostLaunchMode::show, std::nullopt),
            L"--service-host 12 34 show");
  EXPECT_EQ(service_host_arguments(12, 34, HostLaunchMode::background, std::nullopt),
            L"--service-host 12 34 background");
  EXPECT_EQ(service_host_arguments(12, 34, HostLaunchMode::resume, 56),
            L"--service-host 12 34 resume 56");
  EXPECT_EQ(folder_of(L"C:\\Program Files\\Pelmar\\PelmarWindows.exe"),
            L"C:\\Program Files\\Pelmar");
  EXPECT_EQ(folder_of(L"PelmarWindows.exe"), L"");
}

}  // namespace
}  // namespace pelmar::control
