#include "devices/virtual_display/display_settings.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

namespace pelmar {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class DisplaySettings : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(folder);
    fs::create_directories(folder);
  }

  VirtualDisplayMessage apply(std::uint32_t width, std::uint32_t height) const {
    return VirtualDisplayMessage::request(VirtualDisplayCommand::apply,
                                          fitted_size_argument(width, height));
  }

  const fs::path folder = fs::temp_directory_path() / "pelmar-vdd";
  const DisplaySettingsPaths paths = display_settings_paths(folder);
  const std::string original =
      "<vdd>\r\n<resolutions>\r\n<resolution>x</resolution>\r\n</resolutions>\r\n</vdd>";
};

TEST_F(DisplaySettings, AFitAddsOneEntryAndTheRestoreBringsTheOriginalBack) {
  write(paths.settings, original);
  ASSERT_TRUE(write_fitted_resolution(paths, apply(2560, 1440)));
  const std::size_t tag = original.find("</resolutions>");
  EXPECT_EQ(read(paths.settings),
            original.substr(0, tag) +
                "<resolution><width>2560</width><height>1440</height><refresh_rate>60"
                "</refresh_rate></resolution>\n" +
                original.substr(tag));
  EXPECT_EQ(read(paths.original), original);
  EXPECT_FALSE(fs::exists(paths.pending));

  // The next fit starts from the original: entries never pile up.
  ASSERT_TRUE(write_fitted_resolution(paths, apply(1920, 1080)));
  EXPECT_EQ(read(paths.settings).find("2560"), std::string::npos);
  ASSERT_TRUE(restore_display_settings(paths));
  EXPECT_EQ(read(paths.settings), original);
  EXPECT_FALSE(fs::exists(paths.original));
  EXPECT_TRUE(restore_display_settings(paths));
}

TEST_F(DisplaySettings, AFileTheDriverCouldMisreadIsLeftAsItIs) {
  for (const std::string& content : {std::string("<resolutions>"), original + "</resolutions>",
                                     std::string(65537, ' '), std::string("</resolutions")}) {
    write(paths.settings, content);
    EXPECT_FALSE(write_fitted_resolution(paths, apply(1920, 1080)));
    EXPECT_EQ(read(paths.settings), content);
  }
  write(paths.settings, original);
  for (const auto& [width, height] :
       {std::pair(1080u, 1920u), std::pair(1921u, 1080u), std::pair(958u, 600u),
        std::pair(4098u, 1080u), std::pair(960u, 598u)}) {
    EXPECT_FALSE(write_fitted_resolution(paths, apply(width, height))) << width << "x" << height;
  }
  EXPECT_TRUE(write_fitted_resolution(paths, apply(960, 600)));
  EXPECT_TRUE(write_fitted_resolution(paths, apply(4096, 3200)));
}

TEST(VirtualDisplayMessage, IsSixteenLittleEndianBytes) {
  const auto message = VirtualDisplayMessage::request(VirtualDisplayCommand::apply,
                                                      fitted_size_argument(1920, 1080));
  EXPECT_EQ(message.argument, 0x07800438U);
  const auto bytes = message.bytes();
  EXPECT_THAT(std::vector(bytes.begin(), bytes.begin() + 4),
              testing::ElementsAre(0x31, 0x56, 0x44, 0x50));
  EXPECT_EQ(VirtualDisplayMessage::parse(bytes), message);
  EXPECT_EQ(VirtualDisplayMessage::parse(std::span(bytes).first(15)), std::nullopt);
  EXPECT_TRUE(
      is_success_reply(*VirtualDisplayMessage::parse(VirtualDisplayMessage::reply(0).bytes())));
}

}  // namespace
}  // namespace pelmar
