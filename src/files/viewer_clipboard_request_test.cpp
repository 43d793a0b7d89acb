#include "files/viewer_clipboard_request.h"

#include <gmock/gmock.h>

#include "i18n/localize.h"

namespace pelmar {
namespace {

constexpr std::int64_t kStart = 1'000'000;

Json result(const std::string& id, const char* status) {
  return {{"windowsClipboardResult", {{"_0", {{"id", id}, {"status", status}}}}}};
}
Json text(const std::string& id, Json value) {
  return {{"clipboardText", {{"_0", id}, {"_1", std::move(value)}}}};
}
std::wstring shown(const wchar_t* key) { return localize(key); }

TEST(ViewerClipboardRequest, BringsInTheHostsTextAfterItsResult) {
  ViewerClipboardRequest request(false);
  EXPECT_FALSE(request.begin(std::nullopt, kStart)) << "not allowed yet";
  request.setAllowed(true);
  const std::optional<Json> sent = request.begin(std::nullopt, kStart);
  ASSERT_TRUE(sent);
  const std::string id = sent->at("clipboardRequest").at("_0");
  EXPECT_FALSE(request.begin(std::nullopt, kStart)) << "one at a time";

  request.receive(result("0123ABCD-4567-89EF-0123-456789ABCDEF", "ok"), kStart);
  request.receive(text(id, "한국어 😀"), kStart);
  EXPECT_FALSE(request.takeImport(kStart)) << "the result is still to come";
  request.receive(result(id, "ok"), kStart);
  const std::optional<ClipboardRequest> write = request.takeImport(kStart);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->text, "한국어 😀");
  EXPECT_TRUE(request.matches(id, kStart));
  EXPECT_FALSE(request.localResult({id, "ok", std::nullopt}, kStart));
  EXPECT_EQ(request.state(), ViewerClipboardRequest::State::idle);
  EXPECT_EQ(request.status(), shown(L"이 PC의 클립보드로 가져왔어요."));
}

TEST(ViewerClipboardRequest, SendsThisPcsTextWithTheReadsId) {
  for (const bool mac : {false, true}) {
    ViewerClipboardRequest request(mac);
    request.setAllowed(true);
    const std::optional<ClipboardRequest> read = request.beginLocalRead(kStart);
    ASSERT_TRUE(read);
    const std::optional<Json> sent = request.localResult({read->id, "ok", "hello"}, kStart + 5);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (Json{{"clipboardText", {{"_0", read->id}, {"_1", "hello"}}}}));
    if (!mac) {
      request.receive(result(read->id, "ok"), kStart + 6);
      EXPECT_EQ(request.status(), shown(L"원격 컴퓨터의 클립보드로 보냈어요."));
    }
  }
}

TEST(ViewerClipboardRequest, EndsEveryOperationWithItsText) {
  ViewerClipboardRequest request(false);
  request.setAllowed(true);
  const auto begun = [&](std::int64_t now) {
    return std::string(request.begin(std::nullopt, now)->at("clipboardRequest").at("_0"));
  };
  const struct {
    const char* status;
    const wchar_t* text;
  } results[] = {{"denied", L"원격 컴퓨터에서 복사·붙여넣기를 허용해 주세요."},
                 {"busy", L"원격 클립보드가 사용 중이에요. 다시 시도해 주세요."},
                 {"tooLarge", L"텍스트가 너무 길어 가져올 수 없어요."},
                 {"strange", L"원격 클립보드를 사용할 수 없어요."}};
  for (const auto& [status, expected] : results) {
    request.receive(result(begun(kStart), status), kStart);
    EXPECT_EQ(request.status(), shown(expected)) << status;
  }

  std::string id = begun(kStart);
  request.receive(text(id, "one"), kStart);
  request.receive(text(id, "two"), kStart);
  EXPECT_EQ(request.status(), shown(L"올바르지 않은 클립보드 응답을 받았어요."));
  request.receive({{"windowsClipboardResult", {{"_0", {{"id", begun(kStart)}}}}}}, kStart);
  EXPECT_EQ(request.status(), shown(L"올바르지 않은 클립보드 응답을 받았어요."));

  id = begun(kStart);
  request.receive(result(id, "ok"), kStart + ViewerClipboardRequest::kDeadlineMicroseconds);
  EXPECT_EQ(request.status(), shown(L"클립보드 응답을 받지 못했어요. 다시 시도해 주세요."));

  id = begun(kStart);
  request.receive(text(id, "late"), kStart);
  request.setAllowed(false);
  EXPECT_EQ(request.status(), shown(L"연결 또는 복사·붙여넣기 권한이 변경되어 취소했어요."));
  EXPECT_FALSE(request.takeImport(kStart));

  request.setAllowed(true);
  EXPECT_FALSE(request.begin(std::string("a\0b", 3), kStart));
  EXPECT_EQ(request.status(), shown(L"텍스트가 너무 길거나 지원하지 않는 문자가 있어요."));
  const std::optional<ClipboardRequest> read = request.beginLocalRead(kStart);
  EXPECT_FALSE(request.localResult({read->id, "tooLarge", std::nullopt}, kStart));
  EXPECT_EQ(request.status(), shown(L"복사한 텍스트가 없거나 클립보드를 사용할 수 없어요."));
}

TEST(ViewerClipboardRequest, AMacsTextAloneCompletesAndAFailedWriteSaysSo) {
  ViewerClipboardRequest request(true);
  request.setAllowed(true);
  const std::string id = request.begin(std::nullopt, kStart)->at("clipboardRequest").at("_0");
  // A Mac sends no result; one from it means nothing.
  request.receive(result(id, "denied"), kStart);
  EXPECT_EQ(request.state(), ViewerClipboardRequest::State::requesting);
  request.receive(text(id, "맥의 글"), kStart);
  const std::optional<ClipboardRequest> write = request.takeImport(kStart);
  ASSERT_TRUE(write);
  EXPECT_FALSE(request.matches("0123ABCD-4567-89EF-0123-456789ABCDEF", kStart));
  // This PC's service refused or failed the write.
  EXPECT_FALSE(request.localResult({id, "busy", std::nullopt}, kStart));
  EXPECT_EQ(request.status(), shown(L"이 PC의 클립보드를 사용할 수 없어요. 다시 시도해 주세요."));

  // A result for an operation that has timed out changes nothing.
  const std::optional<ClipboardRequest> read = request.beginLocalRead(kStart);
  const std::int64_t late = kStart + ViewerClipboardRequest::kDeadlineMicroseconds;
  EXPECT_FALSE(request.localResult({read->id, "ok", "too late"}, late));
  EXPECT_EQ(request.status(), shown(L"클립보드 응답을 받지 못했어요. 다시 시도해 주세요."));
  EXPECT_EQ(request.state(), ViewerClipboardRequest::State::idle);
}

}  // namespace
}  // namespace pelmar
