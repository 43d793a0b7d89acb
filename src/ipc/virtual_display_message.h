#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The messages between the application and the virtual display service: 16 bytes, four
// little-endian 32-bit words (magic, version, command or status, argument).
namespace pelmar {

inline constexpr std::uint32_t kVirtualDisplayMagic = 0x50445631;
inline constexpr std::size_t kVirtualDisplayMessageSize = 16;

enum class VirtualDisplayCommand : std::uint32_t { open = 1, apply = 2, confirm = 3, remove = 4 };

// Statuses other than these are negative HRESULTs of a device operation or, for a removal, Windows
// error codes.
enum class VirtualDisplayStatus : std::int32_t { done = 0, rejected = 5, applyRefused = 21 };

struct VirtualDisplayMessage {
  bool operator==(const VirtualDisplayMessage&) const = default;

  static VirtualDisplayMessage request(VirtualDisplayCommand command, std::uint32_t argument = 0) {
    const std::uint32_t version = command == VirtualDisplayCommand::open ? 1 : 2;
    return {kVirtualDisplayMagic, version, static_cast<std::uint32_t>(command), argument};
  }
  static VirtualDisplayMessage reply(std::int32_t status) {
    return {kVirtualDisplayMagic, 1, static_cast<std::uint32_t>(status), 0};
  }

  std::array<std::uint8_t, kVirtualDisplayMessageSize> bytes() const {
    std::array<std::uint8_t, kVirtualDisplayMessageSize> out{};
    const std::uint32_t words[] = {magic, version, word, argument};
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t b = 0; b < 4; ++b)
        out[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return out;
  }
  static std::optional<VirtualDisplayMessage> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kVirtualDisplayMessageSize) return std::nullopt;
    std::uint32_t words[4]{};
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t b = 0; b < 4; ++b)
        words[i] |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    }
    return VirtualDisplayMessage{words[0], words[1], words[2], words[3]};
  }

  std::uint32_t magic = kVirtualDisplayMagic;
  std::uint32_t version = 1;
  // The command of a request, the status of a reply.
  std::uint32_t word = 0;
  std::uint32_t argument = 0;
};

// Width in the upper 16 bits, height in the lower.
constexpr std::uint32_t fitted_size_argument(std::uint32_t width, std::uint32_t height) {
  return (width << 16) | height;
}

// 960 to 4096 by 600 to 3200, landscape, both even.
constexpr bool is_fitted_size(std::uint32_t width, std::uint32_t height) {
  return width >= 960 && width <= 4096 && height >= 600 && height <= 3200 && height < width &&
         width % 2 == 0 && height % 2 == 0;
}

constexpr bool is_valid_apply(const VirtualDisplayMessage& message) {
  return message.magic == kVirtualDisplayMagic && message.version == 2 &&
         message.word == static_cast<std::uint32_t>(VirtualDisplayCommand::apply) &&
         is_fitted_size(message.argument >> 16, message.argument & 0xFFFF);
}

constexpr bool is_success_reply(const VirtualDisplayMessage& message) {
  return message == VirtualDisplayMessage::reply(0);
}

}  // namespace pelmar
