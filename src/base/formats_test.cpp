#include <gmock/gmock.h>

#include "base/connection_code.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "base/unicode.h"

namespace pelmar {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, RefusesWhatIsTooDeepTooLargeOrMalformed) {
  EXPECT_TRUE(parse_json(nested_arrays(24), 48).is_array());
  EXPECT_FAILS(parse_json(nested_arrays(24), 47), "JSON too large");
  EXPECT_FAILS(parse_json(nested_arrays(25), 100), "JSON nested too deeply");
  EXPECT_FAILS(parse_json(nested_arrays(50'000), 100'000), "JSON nested too deeply");
  EXPECT_FAILS(parse_json(R"({"token":"secret)", 100), "Invalid JSON");
}

TEST(JsonReader, IsNotFooledByBracketsAndEscapesInStrings) {
  EXPECT_TRUE(try_parse_json(R"(["\")" + std::string(30, '[') + R"("])", 100));
  EXPECT_FALSE(try_parse_json(R"(["]]\\",)" + nested_arrays(24) + "]", 100));
}

TEST(JsonFields, NeverConvertBetweenTypes) {
  for (const char* text :
       {R"({"n":1.0})", R"({"n":"1"})", R"({"n":true})", "[1]", R"({"n":18446744073709551615})"}) {
    const Json object = Json::parse(text);
    EXPECT_FALSE(json_equals_one(object, "n")) << text;
    EXPECT_FALSE(json_int64(object, "n")) << text;
  }
  EXPECT_EQ(json_int({{"n", 2'147'483'647}}, "n"), 2'147'483'647);
  EXPECT_FALSE(json_int({{"n", 2'147'483'648}}, "n"));
  EXPECT_FALSE(json_int({{"n", -1}}, "n"));
}

TEST(JsonFields, ABoundedMemberMayBeMissingButNotWrong) {
  std::int64_t fps = 30;
  EXPECT_TRUE(json_bounded_int(Json::object(), "fps", 1, 60, fps));
  EXPECT_FALSE(json_bounded_int({{"fps", 0}}, "fps", 1, 60, fps));
  EXPECT_EQ(fps, 30);
  EXPECT_TRUE(json_bounded_int({{"fps", 60}}, "fps", 1, 60, fps));
  EXPECT_EQ(fps, 60);
}

TEST(SessionId, HasOneFormInEitherCase) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(normalize_session_id(id), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_TRUE(json_uuid_equals({{"id", id}}, "id", normalize_session_id(id)));
  EXPECT_EQ(session_key(id), 0x0F8FAD5Bu);
  for (const std::string& bad :
       {id + "0", id.substr(1), "g" + id.substr(1), std::string(36, '0')}) {
    EXPECT_FAILS(normalize_session_id(bad), "Invalid viewer session identifier");
    EXPECT_EQ(session_key(bad), 0u);
  }
  const std::string fresh = new_session_id();
  EXPECT_EQ(normalize_session_id(fresh), fresh);
}

TEST(Base64, IsStrictAndBounded) {
  EXPECT_EQ(base64_encode(Bytes{0x00, 0xAB, 0xFF, 0x01}), "AKv/AQ==");
  EXPECT_EQ(hex_lower(base64_decode("AKv/AQ==")), "00abff01");
  EXPECT_FAILS(base64_decode("AKv/\nAQ=="), "Invalid base64");
  EXPECT_EQ(base64_decode(std::string(262'144, 'A')).size(), 196'608u);
  EXPECT_FAILS(base64_decode(std::string(262'148, 'A')), "Signaling data too large");
  EXPECT_FAILS(decode_viewer_packet("AKv/AQ==", 3), "Viewer packet exceeds bound");
  EXPECT_FAILS(decode_viewer_packet("AKv/", 2), "Invalid viewer packet encoding");
}

TEST(Unicode, EachConversionHasItsOwnAnswerToInvalidInput) {
  EXPECT_EQ(wide_to_utf8(utf8_to_wide_strict("화면 😀")), "화면 😀");
  EXPECT_EQ(utf8_to_wide("\xC3"), L"\uFFFD");
  EXPECT_EQ(utf8_to_wide_or_empty("a\xC3"), L"");
  EXPECT_FAILS(utf8_to_wide_strict("\xC3"), "Invalid UTF-8");
}

TEST(ConnectionCode, IsTenAsciiDigitsAmongSeparators) {
  for (const wchar_t* typed : {L"123-456-7890", L"12345 67890\r\n", L"12345\u300067890"}) {
    EXPECT_EQ(normalize_connection_code(typed), "1234567890");
  }
  for (const wchar_t* typed : {L"123456789", L"12345678901", L"123456789O", L"123456789\uFF10"}) {
    EXPECT_FALSE(normalize_connection_code(typed));
  }
  EXPECT_FALSE(normalize_connection_code(L"1234567890" + std::wstring(55, L' ')));
}

TEST(WindowsOperationError, ShowsAnHresultAsAnUnsignedNumber) {
  EXPECT_STREQ(WindowsOperationError(0x8007000E, "Step").what(), "Step (2147942414)");
}

}  // namespace
}  // namespace pelmar
