#include "setup/update_helper.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "base/file.h"
#include "base/handles.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

Path scratch_folder() {
  const Path folder = std::filesystem::temp_directory_path() / utf8_to_wide(new_session_id());
  std::filesystem::create_directories(folder);
  return folder;
}

Handle open_for_reading(const Path& path, DWORD flags = 0) {
  return Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            flags, nullptr));
}

TEST(StagedUpdateId, IsAnUpperCaseGuid) {
  EXPECT_TRUE(is_staged_update_id("0123ABCD-4567-89EF-0123-456789ABCDEF"));
  for (const char* id :
       {"0123abcd-4567-89ef-0123-456789abcdef", "0123ABCD-4567-89EF-0123-456789ABCDE",
        "0123ABCD-4567-89EF-0123-456789ABCDEFA", "0123ABCD+4567-89EF-0123-456789ABCDEF",
        "0123ABCG-4567-89EF-0123-456789ABCDEF", "..\\..\\..\\-4567-89EF-0123-4567890"}) {
    EXPECT_FALSE(is_staged_update_id(id)) << id;
  }
  EXPECT_EQ(update_event_name("0123ABCD-4567-89EF-0123-456789ABCDEF"),
            L"Local\\PelmarUpdate-0123ABCD-4567-89EF-0123-456789ABCDEF");
}

TEST(UpdateFiles, AreReadWholeAndOnlyUpToTheirLimit) {
  const Path folder = scratch_folder();
  const Path file = folder / L"offer.json";
  const Bytes contents(3 * 1'048'576 + 5, 7);
  write_all(create_file(file), contents);
  EXPECT_EQ(read_update_file(open_for_reading(file).get(), contents.size()), contents);
  EXPECT_FAILS(read_update_file(open_for_reading(file).get(), contents.size() - 1),
               "Update file size is invalid");

  EXPECT_NO_THROW(
      require_plain_directory(open_for_reading(folder, FILE_FLAG_BACKUP_SEMANTICS).get()));
  EXPECT_FAILS(require_plain_directory(open_for_reading(file).get()),
               "Update directory is invalid");
}

TEST(UpdateHelper, RefusesAMalformedIdOrAProcessThatIsNotTheApplication) {
  const UpdateContext context{
      .updateFolder = scratch_folder(), .installLocation = scratch_folder(), .relaunch = false};
  const std::string id = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  EXPECT_EQ(run_update_helper("0123abcd-4567-89ef-0123-456789abcdef", GetCurrentProcessId(), false,
                              context),
            1);
  EXPECT_EQ(run_update_helper(id, 0, false, context), 1);
  // This test program is not PelmarWindows.exe.
  EXPECT_EQ(run_update_helper(id, GetCurrentProcessId(), false, context), 1);
  EXPECT_FALSE(launch_update_helper("0123abcd-4567-89ef-0123-456789abcdef", false));
}

}  // namespace
}  // namespace pelmar
