#include "setup/diagnostic_report.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr const char* kHeader = "V1 19045 1 2 3 4 6699 0\n";

std::string report_of(const std::string& text) {
  std::istringstream in(text);
  return diagnostic_report(in);
}

std::string records(int count, int type) {
  std::string text;
  for (int index = 0; index < count; ++index) {
    text += std::to_string(1000 + index) + " " + std::to_string(type) + " 0 0 0 0 0 0\n";
  }
  return text;
}

TEST(DiagnosticReport, WritesTheHeaderMarkersAndEachRecord) {
  const std::string report = report_of(
      "V1 19045 1 2 3 4 6699 16\n"
      "100 -1 439041101 0 0 0 0 0\n"
      "101 -3 2 2147942405 1920 1080 1280 720\n"
      "102 -7 1 0 5 255 0 0\n"
      "103 -8 3 1 5 0 0 0\n"
      "104 -11 7 -1 2 3 4 5\n"
      "105 171 9 0 0 0 0 0\n"
      "106 172 1 0 0 0 0 0\n"
      "107 -9 255 1 2 3 4 5\n");
  EXPECT_EQ(
      report,
      "Pelmar 1.2.3.4 | Windows build 19045 | time=Unix ms UTC\r\n"
      "last_host_session=00001a2b\r\n"
      "last_viewer_session=00000010\r\n"
      "100 host session=1a2b3c4d\r\n"
      "101 capture step=2 hr=0x80070005 expected=1920x1080 actual=1280x720\r\n"
      "102 encoder route=1 codec=hevc result=5 hr=0xff\r\n"
      "103 pointer_presses_received=3 accepted=1 last=accepted\r\n"
      "104 ice_checks session=00000007 pairs=unmeasured succeeded=2 requestsSent=3 "
      "responsesReceived=4 requestsReceived=5\r\n"
      "105 pointer_surface=unknown\r\n"
      "106 display_recovery_attempt=same_output\r\n"
      "107 ice_outbound_requested session=000000ff udp4=1 udp6=2 tcp4=3 tcp6=4 unknown=5\r\n");
}

TEST(DiagnosticReport, NamesOtherEventsIncludingTheLockEnrollmentOnes) {
  const std::string report =
      report_of(std::string(kHeader) + "5 185 2 0 0 0 0 0\n6 186 -3 0 0 0 0 0\n");
  EXPECT_THAT(report, testing::HasSubstr("5 lockEnrollOutcome value=2\r\n"));
  EXPECT_THAT(report, testing::HasSubstr("6 lockEnrollError value=-3\r\n"));
}

TEST(DiagnosticReport, IsEmptyForAnyMalformedText) {
  const std::string header = kHeader;
  for (const std::string& text : {
           header,
           std::string("V2 19045 1 2 3 4 0 0\n1 -5 0 0 0 0 0 0\n"),
           header + "1 -5 0 0 0 0 0\n",
           header + "1 177 0 0 0 0 0 0\n",
           header + "1 187 0 0 0 0 0 0\n",
           header + "1 -12 0 0 0 0 0 0\n",
           header + "1 -8 1 0 7 0 0 0\n",
           header + "1 -5 0 0 0 0 0 0\nx",
           header + records(97, -5),
           header + records(96, -5) + records(2, -8),
       }) {
    EXPECT_EQ(report_of(text), "") << text;
  }
  EXPECT_NE(report_of(header + records(96, -5) + records(1, -8)), "");
  EXPECT_EQ(report_of("V1 1 2 3"), "");
}

TEST(ConnectionLogText, CopiesASavedSnapshotOfAtMost32KiB) {
  const std::filesystem::path path = last_connection_failure_path();
  ASSERT_FALSE(path.empty());
  std::filesystem::create_directories(path.parent_path());
  const std::string saved = std::string(kHeader) + "7 -5 0 0 0 0 0 0\n";
  replace_file(path, bytes_of(saved));
  // This process has recorded no session, so the snapshot is all there is.
  EXPECT_EQ(connection_log_text(), report_of(saved));
  replace_file(path, bytes_of(saved + std::string(32'768, ' ')));
  EXPECT_EQ(connection_log_text(), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pelmar
