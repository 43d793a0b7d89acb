/*
 * Turns untrusted JSON from a transfer message into checked values. validate_file_offer runs the
 * id, name and size parsers and builds a new object from their results, so further members of the
 * message are dropped. Failed checks throw through require_transfer.
 */
#include "files/transfer_message.h"

#include <cctype>
#include <stdexcept>

#include "files/shared_path.h"

namespace pelmar {

void require_transfer(bool condition) {
  if (!condition) throw std::runtime_error("File transfer validation failed");
}

std::string parse_transfer_id(const Json& value) {
  require_transfer(value.is_string());
  const std::string& id = value.get_ref<const std::string&>();
  require_transfer(id.size() == 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, with dashes at these four positions.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    require_transfer(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0);
  }
  return id;
}

std::string parse_transfer_name(const Json& value) {
  require_transfer(value.is_string());
  const std::string& name = value.get_ref<const std::string&>();
  require_transfer(name.size() <= kMaxTransferNameBytes);
  // Must be a single component: "a/b" gives two and an empty name gives none, so both are refused.
  require_transfer(split_shared_path(name).size() == 1);
  return name;
}

std::uint64_t parse_transfer_size(const Json& value) {
  require_transfer(value.is_number_integer());
  // Unsigned values are read as such, because one above the signed range would not fit the signed
  // type used below.
  if (value.is_number_unsigned()) {
    const auto size = value.get<std::uint64_t>();
    require_transfer(size <= kMaxTransferBytes);
    return size;
  }
  const auto size = value.get<std::int64_t>();
  require_transfer(size >= 0 && static_cast<std::uint64_t>(size) <= kMaxTransferBytes);
  return static_cast<std::uint64_t>(size);
}

Json validate_file_offer(const Json& value) {
  require_transfer(value.is_object());
  const Json& hash = value.at("sha256");
  require_transfer(hash.is_string());
  std::string sha256 = hash.get<std::string>();
  require_transfer(sha256.size() == 64 &&
                   sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
  // Upper and lower case digits mean the same hash, so one form lets later code compare plain
  // text.
  for (char& c : sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {{"id", parse_transfer_id(value.at("id"))},
          {"name", parse_transfer_name(value.at("name"))},
          {"size", parse_transfer_size(value.at("size"))},
          {"sha256", sha256}};
}

}  // namespace pelmar
