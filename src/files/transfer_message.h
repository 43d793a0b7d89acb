#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

// The checks of what a file-transfer message says, before any file is touched.
namespace pelmar {

constexpr std::uint64_t kMaxTransferBytes = 10'737'418'240;  // 10 GiB
constexpr std::size_t kMaxChunkBytes = 8'192;
constexpr std::size_t kMaxChunkText = 10'924;
constexpr std::size_t kMaxTransferNameBytes = 240;

// Each throws "File transfer validation failed" unless said otherwise.
void require_transfer(bool condition);
std::string parse_transfer_id(const Json& value);
std::string parse_transfer_name(const Json& value);
std::uint64_t parse_transfer_size(const Json& value);
// The manifest rebuilt from its four members, with the hash in lower case.
Json validate_file_offer(const Json& value);

}  // namespace pelmar
