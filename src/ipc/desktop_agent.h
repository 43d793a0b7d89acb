#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

// DesktopAgentPipe, the desktop agent's pipe: the records that the application and the agent of
// its session exchange. Little-endian, as they lie in memory.
namespace pelmar {

constexpr std::uint32_t kDesktopAgentMagic = magic_of("PMAG");
static_assert(kDesktopAgentMagic == 0x47414D50);
constexpr std::uint16_t kDesktopAgentVersion = 1;
constexpr std::uint32_t kDesktopAgentRequestBytes = 12;
constexpr std::uint32_t kAgentInputRecordBytes = 40;
constexpr std::uint32_t kAgentMaxInputRecords = 64;
// An input record's type, its first four bytes: INPUT_MOUSE and INPUT_KEYBOARD.
constexpr std::uint32_t kAgentInputMouse = 0;
constexpr std::uint32_t kAgentInputKeyboard = 1;
// Each side of a captured region, in pixels.
constexpr std::uint32_t kAgentMinCaptureSide = 2;
constexpr std::uint32_t kAgentMaxCaptureSide = 16384;
// The longest message the agent reads: a header and 656 bytes, more than any request needs.
constexpr std::uint32_t kDesktopAgentReadBytes = 2636;

// One pipe a console session, served by that session's agent.
struct DesktopAgentPipe {
  static std::wstring name(std::uint32_t session) {
    return LR"(\\.\pipe\PelmarDesktopAgent.)" + std::to_wstring(session);
  }
};

enum class DesktopAgentCommand : std::uint16_t { hello = 1, input = 2, capture = 3 };

// The head of every request; the payload follows it.
struct DesktopAgentRequest {
  std::uint32_t magic = kDesktopAgentMagic;
  std::uint16_t version = kDesktopAgentVersion;
  DesktopAgentCommand command{};
  std::uint32_t length = 0;
};

// Flags of the hello reply.
enum : std::uint32_t {
  kAgentDefaultDesktop = 1,
  kAgentSessionLocked = 2,
  kAgentDesktopReached = 4,
  kAgentRelayOwner = 8,
  kAgentPresent = 16,
};

struct DesktopAgentHello {
  std::uint32_t magic = kDesktopAgentMagic;
  std::uint32_t flags = 0;
};

struct DesktopAgentInputReply {
  std::uint32_t magic = kDesktopAgentMagic;
  std::uint32_t injected = 0;
};

struct DesktopAgentRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum class AgentCaptureStatus : std::uint32_t {
  done = 0,
  notAllowed = 1,
  failed = 2,
  badRequest = 3
};

// Flags of the capture reply.
enum : std::uint32_t { kAgentNewSection = 1, kAgentSecureDesktop = 2 };

struct DesktopAgentCaptureReply {
  std::uint32_t magic = kDesktopAgentMagic;
  AgentCaptureStatus status = AgentCaptureStatus::badRequest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t flags = 0;
  std::uint64_t section = 0;
  std::uint64_t frame = 0;
};

// The region's size, when both sides are 2 to 16384 pixels.
struct CaptureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<CaptureSize> capture_size(const DesktopAgentRect& rect);

// Whether a capture reply describes a finished picture of the size asked for whose rows all lie
// within the mapped view of `viewBytes`.
bool capture_reply_fits(const DesktopAgentCaptureReply& reply, CaptureSize size,
                        std::uint64_t viewBytes);

static_assert(sizeof(DesktopAgentRequest) == 12 && sizeof(DesktopAgentHello) == 8 &&
              sizeof(DesktopAgentInputReply) == 8 && sizeof(DesktopAgentRect) == 16 &&
              sizeof(DesktopAgentCaptureReply) == 40);

}  // namespace pelmar
