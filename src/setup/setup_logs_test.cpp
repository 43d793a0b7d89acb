#include "setup/setup_logs.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/session_id.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

Path scratch_file(std::string_view contents) {
  const Path path =
      std::filesystem::temp_directory_path() / (utf8_to_wide(new_session_id()) + L".log");
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

TEST(SetupFailureText, NamesStageAndReasonAndPrintsCodesUnsigned) {
  EXPECT_EQ(setup_failure_text({SetupStage::saveShared, SetupReason::unexpected, 0, 0}),
            "stage=save-shared reason=unexpected code=0 component=0");
  EXPECT_EQ(setup_failure_text({SetupStage::readFolders, SetupReason::system, 0x800704C7, 3}),
            "stage=read-folders reason=system code=2147943623 component=3");
}

TEST(SetupStateText, ListsTheThreeStepsInOrder) {
  ReadinessChecklist checklist;
  checklist.shared.state = PreparationState::ready;
  checklist.receive.state = PreparationState::failed;
  checklist.receive.failure = {SetupStage::receiveWrite, SetupReason::system, 5, 2};
  checklist.login.state = PreparationState::off;
  EXPECT_EQ(SetupDiagnostics(checklist).stateText(),
            "Pelmar Windows optional setup v1\n"
            "files state=1 stage=none reason=none code=0 component=0\n"
            "receiving state=3 stage=receive-write reason=system code=5 component=2\n"
            "startup state=2 stage=none reason=none code=0 component=0\n");
}

TEST(ComponentSetupRecord, MapsExitCodesToReasons) {
  struct Case {
    SetupComponent component;
    std::uint32_t code;
    const char* step;
    const char* line;
  };
  const Case cases[] = {
      {SetupComponent::gamepad, 0, "verify",
       "Pelmar setup utc_epoch=7 component=gamepad stage=verify reason=not_detected code=0"},
      {SetupComponent::gamepad, 28003, "installer",
       "Pelmar setup utc_epoch=7 component=gamepad stage=installer reason=installer_error "
       "code=28003"},
      {SetupComponent::display, 28003, "installer",
       "Pelmar setup utc_epoch=7 component=display stage=installer reason=preflight_failed "
       "code=28003"},
      {SetupComponent::display, 28002, "installer",
       "Pelmar setup utc_epoch=7 component=display stage=installer reason=foreign_device "
       "code=28002"},
      {SetupComponent::display, 0x800704C7, "launch",
       "Pelmar setup utc_epoch=7 component=display stage=launch reason=cancelled code=2147943623"},
      {SetupComponent::admin, 1223, "launch",
       "Pelmar setup utc_epoch=7 component=admin stage=launch reason=cancelled code=1223"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(component_setup_record(test.component, test.code, test.step, 7), test.line);
  }
}

TEST(RecentComponentError, IsTheLastWholeRecordLine) {
  const std::string first = "Pelmar setup utc_epoch=1 component=gamepad stage=launch";
  const std::string second = "Pelmar setup utc_epoch=2 component=display stage=installer";
  EXPECT_EQ(read_recent_component_error(scratch_file(std::string(2000, 'x') + "\n" + first + "\n" +
                                                     second + "\r\nnoise\n")),
            second);
  EXPECT_EQ(read_recent_component_error(
                scratch_file(first + "\nPelmar setup " + std::string(243, 'y') + "\n")),
            first);
  EXPECT_EQ(read_recent_component_error(scratch_file(first + "\nPelmar setupX more text\n")),
            first);
  EXPECT_EQ(read_recent_component_error(scratch_file("")), "");
  EXPECT_EQ(read_recent_component_error(Path(L"C:\\no-such-folder\\component-setup.log")), "");
}

}  // namespace
}  // namespace pelmar
