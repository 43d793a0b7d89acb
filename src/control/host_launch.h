#pragma once

#include <optional>
#include <string>

#include "control/control_state.h"

// Starts the main program in a user's session as that user, at High integrity, with the events
// through which the service and the host talk.
namespace pelmar::control {

// <Program Files>\Pelmar\PelmarWindows.exe; empty when the folder is unknown.
std::wstring main_program_path();

// What follows the quoted program path on the host's command line.
std::wstring service_host_arguments(std::uint64_t quit, std::uint64_t show, HostLaunchMode mode,
                                    std::optional<std::uint64_t> resumed);

// Nothing when the program is missing or redirected, nobody is signed in, or any step fails.
std::optional<SessionHost> launch_service_host(std::uint32_t session, HostLaunchMode mode,
                                               bool wantResumed);

// With the state mutex held: a relaunch gets a resumed event. Whether a host was started.
bool start_session_host(ControlState& state, std::uint32_t session, HostLaunchMode mode);

// Whether the path names a file that is neither a folder nor a link.
bool is_plain_file(const std::wstring& path);

// A list of handles that a child inherits, and no other. Empty when it cannot be made.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles);
  ~InheritedHandles();
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ready_ ? list_ : nullptr; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::uint8_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialised_ = false;
  bool ready_ = false;
};

// Starts `program` in its own folder as the user of `token`, on `desktop`, handing it only
// `handles`. The started process, or an empty handle when it could not start.
Handle start_with_handles(HANDLE token, const std::wstring& program, std::wstring commandLine,
                          const wchar_t* desktop, const InheritedHandles& handles, DWORD flags,
                          void* environment);

}  // namespace pelmar::control
