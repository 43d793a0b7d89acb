#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelmar {

// Members are kept in key order, so a dump is the canonical form that signatures cover.
using Json = nlohmann::json;

constexpr int kMaxJsonNesting = 24;

// Why a text was refused. The message never quotes the text, which may hold a secret.
class JsonError : public std::runtime_error {
 public:
  enum class Reason { tooLarge, tooDeep, malformed };

  explicit JsonError(Reason reason);
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// The one reader for JSON from a peer, the service or a file. Copying, comparing and dumping a
// value all recurse, so the nesting limit protects them too. Throws JsonError.
Json parse_json(std::string_view text, std::size_t maxBytes);
std::optional<Json> try_parse_json(std::string_view text, std::size_t maxBytes);

// Whether parse_json would refuse the text for its depth.
bool nests_too_deeply(std::string_view text);

// Compact, with raw UTF-8. Invalid UTF-8 in a string becomes U+FFFD.
std::string dump_json(const Json& value);

// The readers below take a value that should be an object; any other value has no members.
// None of them converts between types: 1.0, "1" and true are not the integer 1.

// Null when the member is missing.
const Json* json_member(const Json& object, std::string_view key);

bool json_equals_one(const Json& object, std::string_view key);

// An integer from 0 to 2,147,483,647.
std::optional<int> json_int(const Json& object, std::string_view key);

// Any integer that fits.
std::optional<std::int64_t> json_int64(const Json& object, std::string_view key);

// Any integer that is not negative.
std::optional<std::uint64_t> json_unsigned(const Json& object, std::string_view key);

// For optional members: true and `value` unchanged when missing, true and `value` set when an
// integer within both bounds, false otherwise.
bool json_bounded_int(const Json& object, std::string_view key, std::int64_t minimum,
                      std::int64_t maximum, std::int64_t& value);

// An integer or a fraction.
std::optional<double> json_number(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);

// Whether the member is a string with exactly this text.
bool json_string_equals(const Json& object, std::string_view key, std::string_view text);

// A string in the form of a GUID, with its letter case kept.
std::optional<std::string> json_uuid(const Json& object, std::string_view key);

// Whether the member is a GUID that equals `text`, ignoring letter case.
bool json_uuid_equals(const Json& object, std::string_view key, std::string_view text);

}  // namespace pelmar
