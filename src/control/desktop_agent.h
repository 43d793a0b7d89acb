#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/handles.h"
#include "control/agent_request.h"
#include "ipc/desktop_agent.h"

// The desktop agent: the control service's executable run as LocalSystem inside the console
// session, which reaches the input desktop also while it is a secure one and serves the
// session's own service host on its pipe.
namespace pelmar::control {

// Runs the listener; returns only on failure, with the process's exit code.
int desktop_agent_main(long session);

// The input desktop that one connection's thread is on.
struct AttachedDesktop {
  DesktopHandle desktop;
  std::wstring name;
};

// One connection's capture section (AgentCaptureSection: the region as top-down BGRA rows, the
// cursor drawn in, every alpha byte 0xFF) and what draws into it.
struct AgentCaptureState {
  Handle section;
  MemoryDc context;
  HBITMAP bitmap = nullptr;
  HGDIOBJ replaced = nullptr;
  std::uint32_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame = 0;
  // Whether the caller holds a handle to the current section.
  bool handedOver = false;
};

bool attach_input_desktop(AttachedDesktop& attached);
bool capture_input_desktop(AgentCaptureState& state, const DesktopAgentRect& rect);
void release_capture_section(AgentCaptureState& state);
bool session_is_locked();

}  // namespace pelmar::control
