#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pelmar {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Bytes to_bytes(ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// Four ASCII letters as the little-endian number that they make in memory: a record's magic.
constexpr std::uint32_t magic_of(const char (&letters)[5]) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(letters[i]);
  return value;
}

inline void append(Bytes& target, ByteSpan bytes) {
  target.insert(target.end(), bytes.begin(), bytes.end());
}

// The caller has checked that `bytes` holds sizeof(T) bytes from `offset` on.
template <std::unsigned_integral T>
constexpr T read_big_endian(ByteSpan bytes, std::size_t offset = 0) {
  T value = 0;
  for (const std::uint8_t byte : bytes.subspan(offset, sizeof(T))) {
    value = static_cast<T>((value << 8) | byte);
  }
  return value;
}

template <std::unsigned_integral T>
constexpr void write_big_endian(std::span<std::uint8_t> target, std::size_t offset, T value) {
  for (std::size_t index = 0; index < sizeof(T); ++index) {
    target[offset + index] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - index)));
  }
}

template <std::unsigned_integral T>
void append_big_endian(Bytes& target, T value) {
  target.resize(target.size() + sizeof(T));
  write_big_endian(target, target.size() - sizeof(T), value);
}

}  // namespace pelmar
