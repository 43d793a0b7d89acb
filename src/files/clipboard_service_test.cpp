/*
 * Exercises the clipboard service against the real Windows clipboard, so the tests replace
 * whatever text it holds. The fixture matches results to requests by id through promises that the
 * service's worker fulfils. Other cases take the clipboard as a second program would, submit
 * malformed requests and fill the queue while the sink is blocked.
 */
#include "files/clipboard_service.h"

#include <gmock/gmock.h>

#include <cstring>
#include <future>

#include "base/session_id.h"

namespace pelmar {
namespace {

// A service whose results arrive in order, one future each.
class Clipboard : public testing::Test {
 protected:
  std::future<ClipboardService::Result> ask(std::optional<std::string> text) {
    const std::string id = new_session_id();
    // The promise must be in the map before the request is made, since the worker may answer at
    // once. The tests wait for each answer before asking again, so the map is not changed while
    // the worker looks into it.
    std::future<ClipboardService::Result> result = promises[id].get_future();
    EXPECT_TRUE(service.request({id, std::move(text)}));
    return result;
  }

  std::atomic<bool> allowed = true;
  // Declared before the service, so the worker has been joined by the time the promises are
  // destroyed.
  std::map<std::string, std::promise<ClipboardService::Result>> promises;
  ClipboardService service{[this](const std::string&) { return allowed.load(); },
                           [this](ClipboardService::Result result) {
                             promises.at(result.id).set_value(std::move(result));
                           }};
};

TEST_F(Clipboard, WritesAndReadsTextAsItIs) {
  const std::string text = "한국어 😀 and English";
  EXPECT_EQ(ask(text).get().status, "ok");
  const ClipboardService::Result read = ask(std::nullopt).get();
  EXPECT_EQ(read.status, "ok");
  EXPECT_EQ(read.text, text);

  allowed = false;
  EXPECT_EQ(ask("not allowed").get().status, "denied");
  const ClipboardService::Result denied = ask(std::nullopt).get();
  EXPECT_EQ(denied.status, "denied");
  EXPECT_FALSE(denied.text);
  allowed = true;
  EXPECT_EQ(ask(std::nullopt).get().text, text) << "the refused write left it alone";
}

// Another program's copy waits for the owner's window to answer; an idle service answers it too.
TEST_F(Clipboard, AnswersAnotherCopyWhileIdle) {
  ASSERT_EQ(ask("ours").get().status, "ok");
  // Three wake intervals of 100 ms, enough for the worker to be back in its idle wait.
  Sleep(300);
  const ULONGLONG started = GetTickCount64();
  ASSERT_TRUE(OpenClipboard(nullptr));
  // Windows notifies the previous owner's window here and waits for it, so this call would hang if
  // the worker dispatched nothing.
  EXPECT_TRUE(EmptyClipboard());
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof L"theirs");
  ASSERT_TRUE(block);
  std::memcpy(GlobalLock(block), L"theirs", sizeof L"theirs");
  GlobalUnlock(block);
  EXPECT_TRUE(SetClipboardData(CF_UNICODETEXT, block));
  CloseClipboard();
  EXPECT_LT(GetTickCount64() - started, 2'000U);
  EXPECT_EQ(ask(std::nullopt).get().text, "theirs");
}

TEST_F(Clipboard, RefusesWhatItCannotTake) {
  const std::string id = new_session_id();
  // In turn: 35 characters, a digit in place of the first hyphen, and a letter that is not
  // hexadecimal.
  for (const std::string& bad :
       {id.substr(1), id.substr(0, 8) + "0" + id.substr(9), "G" + id.substr(1)}) {
    EXPECT_FALSE(service.request({bad, std::nullopt})) << bad;
  }
  // The three texts fail for an embedded null, for one unit more than 16,000, and for a byte that
  // is not UTF-8.
  EXPECT_FALSE(service.request({id, std::string("a\0b", 3)}));
  EXPECT_FALSE(service.request({id, std::string(16'001, 'a')}));
  EXPECT_FALSE(service.request({id, std::string("\xff")}));
}

TEST(ClipboardService, QueuesEightRequestsAtMost) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> results = 0;
  std::promise<void> first;
  // Declared last and so destroyed first; the callbacks refer to the locals above it.
  ClipboardService service([](const std::string&) { return true; },
                           [&](ClipboardService::Result) {
                             if (results++ == 0) {
                               first.set_value();
                               released.wait();
                             }
                           });
  ASSERT_TRUE(service.request({new_session_id(), std::nullopt}));
  // The worker is held in the first result, and the queue is empty again.
  first.get_future().wait();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(service.request({new_session_id(), std::nullopt}));
  EXPECT_FALSE(service.request({new_session_id(), std::nullopt})) << "a ninth";
  // Without this the worker would stay in the sink and the service's destructor would wait for it
  // forever.
  release.set_value();
}

}  // namespace
}  // namespace pelmar
