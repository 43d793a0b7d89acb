#include "files/viewer_file_clipboard.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <mutex>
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
  EXPECT_TRUE(clipboard.status().names->empty()) << "the switch is off";

  clipboard.perform(TurnOn, nullptr, "", wire());
  clipboard.perform(List, nullptr, "", wire());
  EXPECT_THAT(*clipboard.status().names, testing::ElementsAre("report.pdf"));

  clipboard.perform(Receive, nullptr, "missing.pdf", wire());
  EXPECT_FALSE(clipboard.status().busy) << "only a listed name";
  clipboard.perform(Receive, nullptr, "report.pdf", wire());
  settle();
  FileClipboardStatus status = clipboard.status();
  EXPECT_EQ(status.status, localize(L"파일 전송 완료"));
  EXPECT_EQ(status.received, downloads.at(L"1\\report.pdf"));
  EXPECT_EQ(downloads.read(L"1\\report.pdf"), std::string(30'000, 'r'));

  local.write(L"notes.txt", "notes");
  copied = local.at(L"notes.txt");
  clipboard.perform(SendCopied, nullptr, "", wire());
  settle();
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 완료"));
  EXPECT_EQ(hostFolder.read(L"notes.txt"), "notes");
  EXPECT_FALSE(downloads.exists(L"2")) << "an upload's folder goes";

  // The host refuses: the same name again.
  clipboard.perform(SendCopied, nullptr, "", wire());
  settle();
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 실패"));

  copied.clear();
  clipboard.perform(SendCopied, nullptr, "", wire());
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 실패"));

  clipboard.setPermissions(false, true);
  status = clipboard.status();
  EXPECT_TRUE(status.names->empty());
  EXPECT_TRUE(status.received.empty());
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
  // Repeats, names that are too long and paths into a folder are passed over.
  deliver({{{"id", "a"}},
           {{"id", "a"}},
           {{"id", std::string(241, 'x')}},
           {{"id", "sub/c.txt"}},
           {{"id", ""}},
           {{"id", "b"}}});
  deliver({{{"id", "c"}}, {{"id", ".."}}});
  deliver(Json::array({Json{{"id", 1}}}));
  deliver(Json(33, Json{{"id", "z"}}));
  EXPECT_THAT(*clipboard.status().names, testing::ElementsAre("a", "b"));

  // A list may come in several messages.
  Json first = Json::array();
  Json second = Json::array();
  for (int i = 0; i < 40; ++i) (i < 32 ? first : second).push_back({{"id", std::to_string(i)}});
  deliver(first);
  deliver(second);
  EXPECT_EQ(clipboard.status().names->size(), 42u);

  // What lies too deep is dropped while parsing; the rest of the message counts.
  Json deep = "x";
  for (int i = 0; i < 30; ++i) deep = Json::array({deep});
  deliver({{{"id", "deep"}, {"extra", deep}}});
  EXPECT_EQ(clipboard.status().names->back(), "deep");
}

TEST_F(FileClipboard, OffItDoesNothingButSwitchAndCancel) {
  using enum ViewerFileClipboard::Action;
  clipboard.setPermissions(true, true);
  int sent = 0;
  const auto counting = [&](const Json&) { return ++sent, true; };
  for (const auto action : {List, SendCopied, Receive})
    clipboard.perform(action, nullptr, "", counting);
  EXPECT_EQ(sent, 0);
  FileClipboardStatus status = clipboard.status();
  EXPECT_FALSE(status.enabled);
  EXPECT_TRUE(status.canList);
  EXPECT_FALSE(status.canSend) << "nothing is on this PC's clipboard";
  EXPECT_TRUE(status.status.empty());

  clipboard.perform(TurnOn, nullptr, "", counting);
  // "받은 파일 복사" before anything was received.
  clipboard.perform(Receive, nullptr, "", counting);
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 실패"));
  clipboard.perform(Cancel, nullptr, "", counting);
  EXPECT_TRUE(clipboard.status().status.empty());

  // A refused list request, and a host that answers a list with a failure.
  clipboard.perform(List, nullptr, "", [](const Json&) { return false; });
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 실패"));
  clipboard.perform(Cancel, nullptr, "", counting);
  clipboard.perform(List, nullptr, "", counting);
  const std::string failure = R"({"failure":{"_0":"no"}})";
  clipboard.receive(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(failure.data()), failure.size()));
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 실패"));
}

// A host that answers only when the test passes its messages on.
class HeldFileClipboard : public FileClipboard {
 protected:
  ViewerFileClipboard::Send holding() {
    return [this](const Json& message) {
      const std::scoped_lock lock(heldMutex);
      held.push_back(message);
      return true;
    };
  }
  // Hands what the viewer sent to the host, and the host's replies back.
  void pass() {
    std::vector<Json> messages;
    {
      const std::scoped_lock lock(heldMutex);
      messages.swap(held);
    }
    for (const Json& message : messages) {
      for (const Json& reply : host.receive(message)) {
        const std::string text = reply.dump();
        clipboard.receive(
            ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
    }
  }
  bool sentAny(std::string_view kind) {
    const std::scoped_lock lock(heldMutex);
    return std::ranges::any_of(held, [&](const Json& m) { return m.contains(kind); });
  }
  void waitFor(std::string_view kind) {
    for (int i = 0; i < 500 && !sentAny(kind); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::mutex heldMutex;
  std::vector<Json> held;
};

TEST_F(HeldFileClipboard, AWithdrawnReadPermissionCancelsAReceive) {
  using enum ViewerFileClipboard::Action;
  hostFolder.write(L"big.bin", std::string(100'000, 'b'));
  clipboard.perform(TurnOn, nullptr, "", holding());
  clipboard.setPermissions(true, true);
  clipboard.perform(List, nullptr, "", holding());
  pass();
  clipboard.perform(Receive, nullptr, "big.bin", holding());
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 중"));
  EXPECT_TRUE(clipboard.status().busy);
  // "get", then the host's offer and the viewer's "ready", then a chunk or two.
  waitFor("get");
  pass();
  waitFor("ready");
  pass();
  waitFor("ack");

  clipboard.setPermissions(false, true);
  settle();
  const FileClipboardStatus status = clipboard.status();
  EXPECT_FALSE(status.busy);
  EXPECT_TRUE(status.status.empty()) << "a withdrawn right clears the line";
  EXPECT_TRUE(status.names->empty());
  EXPECT_TRUE(status.received.empty());
  EXPECT_TRUE(sentAny("cancel")) << "the host abandons its side too";
  EXPECT_FALSE(downloads.exists(L"1")) << "no partial file and no folder are left";
}

TEST_F(HeldFileClipboard, AFloodingHostFailsTheTransfer) {
  using enum ViewerFileClipboard::Action;
  hostFolder.write(L"a.txt", "a");
  clipboard.perform(TurnOn, nullptr, "", holding());
  clipboard.setPermissions(true, true);
  clipboard.perform(List, nullptr, "", holding());
  pass();
  // The job's first send is held up, so nothing leaves the inbox meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  clipboard.perform(Receive, nullptr, "a.txt", [released](const Json&) {
    released.wait();
    return true;
  });
  const std::string noise = R"({"progress":{"_0":"x"}})";
  for (int i = 0; i < 33; ++i)
    clipboard.receive(ByteSpan(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size()));
  release.set_value();
  settle();
  EXPECT_FALSE(clipboard.status().busy);
  EXPECT_EQ(clipboard.status().status, localize(L"파일 전송 실패"));
}

}  // namespace
}  // namespace pelmar
