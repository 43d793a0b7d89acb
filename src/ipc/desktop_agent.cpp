#include "ipc/desktop_agent.h"

namespace pelmar {

std::optional<CaptureSize> capture_size(const DesktopAgentRect& rect) {
  const std::int64_t width = std::int64_t{rect.right} - rect.left;
  const std::int64_t height = std::int64_t{rect.bottom} - rect.top;
  const auto fits = [](std::int64_t side) {
    return side >= kAgentMinCaptureSide && side <= kAgentMaxCaptureSide;
  };
  if (!fits(width) || !fits(height)) return std::nullopt;
  return CaptureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

bool capture_reply_fits(const DesktopAgentCaptureReply& reply, CaptureSize size,
                        std::uint64_t viewBytes) {
  return reply.status == AgentCaptureStatus::done && reply.width == size.width &&
         reply.height == size.height &&
         std::uint64_t{reply.stride} >= std::uint64_t{reply.width} * 4 &&
         std::uint64_t{reply.stride} * reply.height <= viewBytes;
}

}  // namespace pelmar
