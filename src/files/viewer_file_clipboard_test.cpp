#include "files/viewer_file_clipboard.h"

#include <gmock/gmock.h>

#include <thread>

#include "files/testing.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

using testing_files::TestFolder;

// A file clipboard whose host is an engine in a folder of its own, answering at once.
class FileClipboard : public testing::Test {
 protected:
  FileClipboard()
      : clipboard({.makeDownloadFolder =
                       [this] {
                         const std::wstring folder = downloads.at(std::to_wstring(++made));
                         CreateDirectoryW(folder.c_str(), nullptr);
                         return folder;
                       },
                   .copiedFile = [this](HWND) { return copied; },
                   .storeSwitch = [](bool) { return true; },
                   .readSwitch = [] { return false; }}),
        host(hostFolder.path(), "", L"") {
    host.canSend = host.canReceive = true;
  }

  ViewerFileClipboard::Send wire() {
    return [this](const Json& message) {
      for (const Json& reply : host.receive(message)) {
        const std::string text = reply.dump();
        clipboard.receive(
            ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
      return true;
    };
  }
  void settle() {
    for (int i = 0; i < 500 && clipboard.status().busy; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TestFolder downloads;
  TestFolder hostFolder;
  TestFolder local;
  int made = 0;
  std::wstring copied;
  ViewerFileClipboard clipboard;
  WindowsFileTransfer host;
};

TEST_F(FileClipboard, ListsReceivesAndSendsOneFileAtATime) {
  using enum ViewerFileClipboard::Action;
  hostFolder.write(L"report.pdf", std::string(30'000, 'r'));
  clipboard.setPermissions(true, true);
  clipboard.perform(List, nullptr, "", wire());
  EXPECT_TRUE(clipboard.status().files->empty()) << "the switch is off";

  clipboard.perform(TurnOn, nullptr, "", wire());
  clipboard.perform(List, nullptr, "", wire());
  EXPECT_THAT(*clipboard.status().files, testing::ElementsAre("report.pdf"));

  clipboard.perform(Receive, nullptr, "missing.pdf", wire());
  EXPECT_FALSE(clipboard.status().busy) << "only a listed name";
  clipboard.perform(Receive, nullptr, "report.pdf", wire());
  settle();
  FileClipboardStatus status = clipboard.status();
  EXPECT_EQ(status.statusText, localize(L"파일 전송 완료"));
  EXPECT_EQ(status.receivedPath, downloads.at(L"1\\report.pdf"));
  EXPECT_EQ(downloads.read(L"1\\report.pdf"), std::string(30'000, 'r'));

  local.write(L"notes.txt", "notes");
  copied = local.at(L"notes.txt");
  clipboard.perform(SendCopied, nullptr, "", wire());
  settle();
  EXPECT_EQ(clipboard.status().statusText, localize(L"파일 전송 완료"));
  EXPECT_EQ(hostFolder.read(L"notes.txt"), "notes");
  EXPECT_FALSE(downloads.exists(L"2")) << "an upload's folder goes";

  // The host refuses: the same name again.
  clipboard.perform(SendCopied, nullptr, "", wire());
  settle();
  EXPECT_EQ(clipboard.status().statusText, localize(L"파일 전송 실패"));

  copied.clear();
  clipboard.perform(SendCopied, nullptr, "", wire());
  EXPECT_EQ(clipboard.status().statusText, localize(L"파일 전송 실패"));

  clipboard.setPermissions(false, true);
  status = clipboard.status();
  EXPECT_TRUE(status.files->empty());
  EXPECT_TRUE(status.receivedPath.empty());
}

TEST_F(FileClipboard, TakesListingsWholeOrNotAtAll) {
  clipboard.perform(ViewerFileClipboard::Action::TurnOn, nullptr, "", wire());
  clipboard.setPermissions(true, false);
  clipboard.perform(ViewerFileClipboard::Action::List, nullptr, "",
                    [](const Json&) { return true; });
  const auto deliver = [&](const Json& entries) {
    const std::string text = Json{{"listing", {{"_0", entries}}}}.dump();
    clipboard.receive(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  deliver({{{"id", "a"}}, {{"id", "a"}}, {{"id", std::string(241, 'x')}}, {{"id", "b"}}});
  deliver({{{"id", "c"}}, {{"id", ".."}}});
  deliver(Json::array({Json{{"id", 1}}}));
  deliver(Json(33, Json{{"id", "z"}}));
  EXPECT_THAT(*clipboard.status().files, testing::ElementsAre("a", "b"));
}

}  // namespace
}  // namespace pelmar
