#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace pelmar {

enum class ApprovalAnswer { allowOnce = IDYES, remember = 1001, deny = IDCANCEL };

struct ApprovalPromptState {
  bool stands(std::int64_t unixNow) const { return !withdrawn && unixNow < expiresAt; }

  std::string id;
  std::int64_t ticket = 0;
  // Unix seconds on this PC's clock.
  std::int64_t expiresAt = 0;
  bool withdrawn = false;
};

struct ConnectionRequest {
  std::wstring deviceLabel;
  bool canRemember = false;
  bool viaCode = false;
};

// The modal question. It closes by itself, as a denial, once `state` no longer stands.
ApprovalAnswer showConnectionRequest(HWND owner, const ConnectionRequest& request,
                                     const ApprovalPromptState& state);

// Asks about one connection request at a time, always the newest. The prompt runs a message loop,
// so every operation can be entered again while it is open. UI thread.
class ApprovalPrompts {
 public:
  struct Collaborators {
    std::function<ApprovalAnswer(const ConnectionRequest&, const ApprovalPromptState&)> ask;
    std::function<void(Json)> post;
    // Whether remote access or code connections are on.
    std::function<bool()> accepting;
  };

  explicit ApprovalPrompts(Collaborators collaborators) : with_(std::move(collaborators)) {}

  void handleApprovalRequest(Json event);
  void approvalUpdate(const Json& event);
  // For quitting: closes the prompt and answers nothing more.
  void abandon();
  bool isOpen() const { return approvalPrompt_.has_value(); }

 private:
  void decide(const Json& event);

  Collaborators with_;
  std::optional<Json> pendingApproval_;
  std::optional<ApprovalPromptState> approvalPrompt_;
};

}  // namespace pelmar
