#include "control/desktop_agent.h"

#include <sddl.h>
#include <wtsapi32.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bitmap_info.h"
#include "base/security.h"
#include "control/control_state.h"

namespace pelmar::control {
namespace {

constexpr int kBadSession = 2;
constexpr int kNoSessionUser = 3;
constexpr int kNoFirstInstance = 4;
constexpr DWORD kMaxInstances = 8;
constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kInstanceRetryMs = 250;
constexpr DWORD kDesktopNameBytes = 256;

static_assert(kAgentInputMouse == INPUT_MOUSE && kAgentInputKeyboard == INPUT_KEYBOARD &&
              kAgentInputRecordBytes == sizeof(INPUT));

// Written once before the listener starts; only read afterwards.
std::uint32_t agentSession = 0;
std::vector<std::uint8_t> sessionUser;

PSID session_user() { return user_sid_of(sessionUser); }

// The caller's process, opened so that a section handle can be given to it; empty when the caller
// may not be served.
Handle check_agent_client(HANDLE pipe) {
  ULONG process = 0;
  DWORD session = 0;
  if (!GetNamedPipeClientProcessId(pipe, &process) || !ProcessIdToSessionId(process, &session) ||
      session != agentSession) {
    return {};
  }
  const Handle token = pipe_client_token(pipe);
  if (!token) return {};
  const std::vector<std::uint8_t> caller = token_user(token.get());
  if (caller.empty() || !EqualSid(user_sid_of(caller), session_user()) ||
      token_integrity_rid(token.get()) < kHighIntegrity) {
    return {};
  }
  return Handle(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE, FALSE, process));
}

bool served_while_locked() { return !session_is_locked() || relay_owner_enabled(session_user()); }

bool is_default(const std::wstring& name) { return lstrcmpiW(name.c_str(), L"Default") == 0; }

template <typename Reply>
bool write_reply(HANDLE pipe, const Reply& reply) {
  DWORD written = 0;
  return WriteFile(pipe, &reply, sizeof reply, &written, nullptr) && written == sizeof reply;
}

DesktopAgentHello hello(AttachedDesktop& desktop) {
  DesktopAgentHello reply{.flags = kAgentPresent};
  if (session_is_locked()) reply.flags |= kAgentSessionLocked;
  if (relay_owner_enabled(session_user())) reply.flags |= kAgentRelayOwner;
  if (attach_input_desktop(desktop)) {
    reply.flags |= kAgentDesktopReached;
    if (is_default(desktop.name)) reply.flags |= kAgentDefaultDesktop;
  }
  return reply;
}

DesktopAgentInputReply inject(std::span<const std::uint8_t> payload, AttachedDesktop& desktop) {
  std::vector<INPUT> records(payload.size() / kAgentInputRecordBytes);
  std::memcpy(records.data(), payload.data(), payload.size());
  DesktopAgentInputReply reply;
  if (!input_records_acceptable(payload) || !served_while_locked() ||
      !attach_input_desktop(desktop)) {
    return reply;
  }
  reply.injected = SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  return reply;
}

// Makes a section of the given size and a bitmap on it; false leaves the state empty.
bool make_capture_section(AgentCaptureState& state, CaptureSize size) {
  const std::uint64_t bytes = std::uint64_t{size.width} * size.height * 4;
  state.section.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                         static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes),
                                         nullptr));
  if (state.section) state.context.reset(CreateCompatibleDC(nullptr));
  if (state.context) {
    const BITMAPINFO info =
        top_down_bitmap_info(static_cast<LONG>(size.width), static_cast<LONG>(size.height));
    void* pixels = nullptr;
    state.bitmap = CreateDIBSection(state.context.get(), &info, DIB_RGB_COLORS, &pixels,
                                    state.section.get(), 0);
    state.pixels = static_cast<std::uint32_t*>(pixels);
  }
  if (state.bitmap) state.replaced = SelectObject(state.context.get(), state.bitmap);
  if (!state.replaced || state.replaced == HGDI_ERROR || !state.pixels) {
    state.replaced = nullptr;
    release_capture_section(state);
    return false;
  }
  state.width = size.width;
  state.height = size.height;
  state.handedOver = false;
  return true;
}

DesktopAgentCaptureReply capture(std::span<const std::uint8_t> payload, AgentCaptureState& state,
                                 AttachedDesktop& desktop, HANDLE caller) {
  DesktopAgentCaptureReply reply;
  DesktopAgentRect rect;
  std::memcpy(&rect, payload.data(), sizeof rect);
  const std::optional<CaptureSize> size = capture_size(rect);
  if (!size) return reply;
  reply.status = AgentCaptureStatus::notAllowed;
  if (!served_while_locked() || !attach_input_desktop(desktop)) return reply;
  reply.status = AgentCaptureStatus::failed;
  if (!state.bitmap || state.width != size->width || state.height != size->height) {
    release_capture_section(state);
    if (!make_capture_section(state, *size)) return reply;
  }
  if (!capture_input_desktop(state, rect)) return reply;
  // A section whose first capture failed is handed over with the first one that works.
  if (!state.handedOver) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), state.section.get(), caller, &copy, FILE_MAP_READ,
                         FALSE, 0)) {
      release_capture_section(state);
      return reply;
    }
    state.handedOver = true;
    reply.section = reinterpret_cast<std::uintptr_t>(copy);
    reply.flags |= kAgentNewSection;
  }
  reply.status = AgentCaptureStatus::done;
  reply.width = state.width;
  reply.height = state.height;
  reply.stride = state.width * 4;
  reply.frame = state.frame;
  if (!is_default(desktop.name)) reply.flags |= kAgentSecureDesktop;
  return reply;
}

// Answers one message; false ends the connection.
bool serve(std::span<const std::uint8_t> message, AgentCaptureState& state,
           AttachedDesktop& desktop, HANDLE pipe, HANDLE caller) {
  const std::optional<AgentRequest> request = parse_agent_request(message);
  if (!request || !agent_request_acceptable(*request)) return false;
  switch (request->header.command) {
    case DesktopAgentCommand::hello:
      return write_reply(pipe, hello(desktop));
    case DesktopAgentCommand::input:
      return write_reply(pipe, inject(request->payload, desktop));
    case DesktopAgentCommand::capture:
      return write_reply(pipe, capture(request->payload, state, desktop, caller));
  }
  return false;
}

void handle_desktop_agent_client(Handle pipe) {
  AgentCaptureState state;
  AttachedDesktop desktop;
  std::vector<std::uint8_t> message(kDesktopAgentReadBytes);
  DWORD read = 0;
  // Impersonation takes the context of the last message read, so the caller is checked once its
  // first request is in.
  if (ReadFile(pipe.get(), message.data(), kDesktopAgentReadBytes, &read, nullptr)) {
    const Handle caller = check_agent_client(pipe.get());
    while (caller &&
           serve(std::span(message.data(), read), state, desktop, pipe.get(), caller.get()) &&
           ReadFile(pipe.get(), message.data(), kDesktopAgentReadBytes, &read, nullptr)) {
    }
  }
  release_capture_section(state);
  FlushFileBuffers(pipe.get());
  DisconnectNamedPipe(pipe.get());
}

}  // namespace

bool attach_input_desktop(AttachedDesktop& attached) {
  DesktopHandle input(OpenInputDesktop(0, FALSE, GENERIC_ALL));
  if (!input) return false;
  wchar_t name[kDesktopNameBytes / sizeof(wchar_t)] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(input.get(), UOI_NAME, name, kDesktopNameBytes, &needed))
    return false;
  name[std::size(name) - 1] = L'\0';
  if (attached.desktop && lstrcmpiW(attached.name.c_str(), name) == 0) return true;
  if (!SetThreadDesktop(input.get())) return false;
  attached.desktop = std::move(input);
  attached.name = name;
  return true;
}

bool capture_input_desktop(AgentCaptureState& state, const DesktopAgentRect& rect) {
  const HDC screen = GetDC(nullptr);
  if (!screen) return false;
  const BOOL copied =
      BitBlt(state.context.get(), 0, 0, static_cast<int>(state.width),
             static_cast<int>(state.height), screen, rect.left, rect.top, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  if (!copied) return false;
  CURSORINFO cursor{.cbSize = sizeof cursor};
  if (GetCursorInfo(&cursor) && (cursor.flags & CURSOR_SHOWING) && cursor.hCursor) {
    ICONINFO icon{};
    if (GetIconInfo(cursor.hCursor, &icon)) {
      DrawIconEx(state.context.get(),
                 cursor.ptScreenPos.x - rect.left - static_cast<int>(icon.xHotspot),
                 cursor.ptScreenPos.y - rect.top - static_cast<int>(icon.yHotspot), cursor.hCursor,
                 0, 0, 0, nullptr, DI_NORMAL);
      if (icon.hbmMask) DeleteObject(icon.hbmMask);
      if (icon.hbmColor) DeleteObject(icon.hbmColor);
    }
  }
  GdiFlush();
  const std::size_t count = std::size_t{state.width} * state.height;
  for (std::size_t i = 0; i < count; ++i) state.pixels[i] |= 0xFF000000u;
  ++state.frame;
  return true;
}

void release_capture_section(AgentCaptureState& state) {
  if (state.context && state.replaced) SelectObject(state.context.get(), state.replaced);
  if (state.bitmap) DeleteObject(state.bitmap);
  state.context.reset();
  state.section.reset();
  state.bitmap = nullptr;
  state.replaced = nullptr;
  state.pixels = nullptr;
  state.width = 0;
  state.height = 0;
  state.handedOver = false;
}

bool session_is_locked() {
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, agentSession, WTSSessionInfoEx,
                                   &buffer, &bytes)) {
    return true;
  }
  bool unlocked = false;
  if (buffer && bytes >= sizeof(WTSINFOEXW)) {
    const auto* info = reinterpret_cast<const WTSINFOEXW*>(buffer);
    unlocked =
        info->Level == 1 && info->Data.WTSInfoExLevel1.SessionFlags == WTS_SESSIONSTATE_UNLOCK;
  }
  WTSFreeMemory(buffer);
  return !unlocked;
}

int desktop_agent_main(long session) {
  DWORD own = 0;
  if (session <= 0 || !ProcessIdToSessionId(GetCurrentProcessId(), &own) ||
      own != static_cast<DWORD>(session)) {
    return kBadSession;
  }
  agentSession = static_cast<std::uint32_t>(session);
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  {
    Handle token;
    if (!WTSQueryUserToken(agentSession, token.put())) return kNoSessionUser;
    sessionUser = token_user(token.get());
  }
  LocalMemory<wchar_t*> sidText;
  if (sessionUser.empty() || !ConvertSidToStringSidW(session_user(), sidText.put()))
    return kNoSessionUser;
  const SecurityDescriptor descriptor = descriptor_from_sddl(
      std::wstring(L"D:P(A;;GA;;;SY)(A;;GRGW;;;") + sidText.get() + L")S:(ML;;NWNR;;;HI)");
  if (!descriptor) return kNoSessionUser;
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  const std::wstring name = DesktopAgentPipe::name(agentSession);

  bool first = true;
  for (;;) {
    Handle pipe(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        kMaxInstances, kPipeBufferBytes, kPipeBufferBytes, 0, &security));
    if (!pipe) {
      if (first) return kNoFirstInstance;
      Sleep(kInstanceRetryMs);
      continue;
    }
    first = false;
    if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) continue;
    try {
      std::thread(handle_desktop_agent_client, std::move(pipe)).detach();
    } catch (const std::system_error&) {
      // The client is turned away; the listener goes on with the next.
      Sleep(kInstanceRetryMs);
    }
  }
}

}  // namespace pelmar::control
