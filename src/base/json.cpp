#include "base/json.h"

#include <utility>

#include "base/session_id.h"
#include "base/text.h"

namespace pelmar {
namespace {

const char* message_of(JsonError::Reason reason) {
  switch (reason) {
    case JsonError::Reason::tooLarge:
      return "JSON too large";
    case JsonError::Reason::tooDeep:
      return "JSON nested too deeply";
    case JsonError::Reason::malformed:
      break;
  }
  return "Invalid JSON";
}

template <typename T>
std::optional<T> member_if(const Json& object, std::string_view key,
                           bool (Json::*hasType)() const noexcept) {
  const Json* member = json_member(object, key);
  if (!member || !(member->*hasType)()) return std::nullopt;
  return member->get<T>();
}

}  // namespace

JsonError::JsonError(Reason reason) : std::runtime_error(message_of(reason)), reason_(reason) {}

// Counts brackets outside strings, before anything is allocated. Exact for well-formed JSON; the
// parser stops at the first error in anything else.
bool nests_too_deeply(std::string_view text) {
  std::ptrdiff_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      inString = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Json parse_json(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes) throw JsonError(JsonError::Reason::tooLarge);
  if (nests_too_deeply(text)) throw JsonError(JsonError::Reason::tooDeep);
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw JsonError(JsonError::Reason::malformed);
  return value;
}

std::optional<Json> try_parse_json(std::string_view text, std::size_t maxBytes) {
  try {
    return std::make_optional(parse_json(text, maxBytes));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

const Json* json_member(const Json& object, std::string_view key) {
  const auto member = object.find(key);
  return member == object.end() ? nullptr : &*member;
}

bool json_equals_one(const Json& object, std::string_view key) {
  return json_int64(object, key) == 1;
}

std::optional<int> json_int(const Json& object, std::string_view key) {
  const std::optional<std::int64_t> value = json_int64(object, key);
  if (!value || *value < 0 || !std::in_range<int>(*value)) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<std::int64_t> json_int64(const Json& object, std::string_view key) {
  const auto asUnsigned = member_if<std::uint64_t>(object, key, &Json::is_number_unsigned);
  if (asUnsigned && !std::in_range<std::int64_t>(*asUnsigned)) return std::nullopt;
  return member_if<std::int64_t>(object, key, &Json::is_number_integer);
}

std::optional<std::uint64_t> json_unsigned(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_number_integer()) return std::nullopt;
  if (!member->is_number_unsigned() && member->get<std::int64_t>() < 0) return std::nullopt;
  return member->get<std::uint64_t>();
}

bool json_bounded_int(const Json& object, std::string_view key, std::int64_t minimum,
                      std::int64_t maximum, std::int64_t& value) {
  if (!json_member(object, key)) return true;
  const std::optional<std::int64_t> found = json_int64(object, key);
  if (!found || *found < minimum || *found > maximum) return false;
  value = *found;
  return true;
}

std::optional<double> json_number(const Json& object, std::string_view key) {
  return member_if<double>(object, key, &Json::is_number);
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  return member_if<bool>(object, key, &Json::is_boolean);
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  return member_if<std::string>(object, key, &Json::is_string);
}

bool json_string_equals(const Json& object, std::string_view key, std::string_view text) {
  const Json* member = json_member(object, key);
  return member && member->is_string() && member->get_ref<const std::string&>() == text;
}

std::optional<std::string> json_uuid(const Json& object, std::string_view key) {
  std::optional<std::string> text = json_string(object, key);
  if (text && !is_uuid(*text)) return std::nullopt;
  return text;
}

bool json_uuid_equals(const Json& object, std::string_view key, std::string_view text) {
  const std::optional<std::string> id = json_uuid(object, key);
  return id && ascii_lower(*id) == ascii_lower(text);
}

}  // namespace pelmar
