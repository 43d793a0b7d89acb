#include "shell/approval_prompts.h"

#include <commctrl.h>

#include <vector>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "i18n/ui_font.h"
#include "i18n/user_text.h"
#include "shell/account_event_queue.h"

namespace pelmar {
namespace {

HRESULT CALLBACK approval_prompt_timer(HWND dialog, UINT notification, WPARAM, LPARAM,
                                       LONG_PTR data) {
  const auto& state = *reinterpret_cast<const ApprovalPromptState*>(data);
  if (notification == TDN_TIMER && !state.stands(unix_seconds())) {
    SendMessageW(dialog, TDM_CLICK_BUTTON, IDCANCEL, 0);
  }
  return S_OK;
}

std::vector<TASKDIALOG_BUTTON> answer_buttons(const ConnectionRequest& request) {
  std::vector<TASKDIALOG_BUTTON> buttons;
  const auto add = [&](ApprovalAnswer answer, const wchar_t* text) {
    buttons.push_back({static_cast<int>(answer), text});
  };
  add(ApprovalAnswer::allowOnce, localize(L"이번만 허용"));
  if (request.canRemember) {
    add(ApprovalAnswer::remember,
        request.viaCode ? localize(L"내 컴퓨터로 등록") : localize(L"이 기기 계속 허용"));
  }
  add(ApprovalAnswer::deny, localize(L"거절"));
  return buttons;
}

const wchar_t* explanation(bool viaCode) {
  if (viaCode) {
    return localize(
        L"이 PC의 10자리 코드로 연결을 요청했어요. 코드는 로그인 없이 사용할 수 있어요. 허용하면 이 PC에서 허용한 화면·소리·입력·파일 기능을 사용할 수 있어요.");
  }
  return localize(
      L"같은 계정의 기기에서 요청했어요. 이 PC에서 허용한 화면·소리·입력·파일 기능만 사용할 수 있어요.");
}

}  // namespace

ApprovalAnswer showConnectionRequest(HWND owner, const ConnectionRequest& request,
                                     const ApprovalPromptState& state) {
  restore_and_raise(owner);
  FLASHWINFO flash{.cbSize = sizeof flash, .hwnd = owner, .dwFlags = FLASHW_TRAY, .uCount = 3};
  FlashWindowEx(&flash);

  const std::wstring question = request.deviceLabel + localize(L"의 접속을 허용할까요?");
  const std::vector<TASKDIALOG_BUTTON> buttons = answer_buttons(request);
  const TASKDIALOGCONFIG dialog{
      .cbSize = sizeof dialog,
      .hwndParent = owner,
      .dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS | TDF_SIZE_TO_CONTENT |
                 TDF_CALLBACK_TIMER | (ui_reads_right_to_left() ? TDF_RTL_LAYOUT : 0),
      .pszWindowTitle = localize(L"Pelmar — 연결 요청"),
      .pszMainInstruction = question.c_str(),
      .pszContent = explanation(request.viaCode),
      .cButtons = static_cast<UINT>(buttons.size()),
      .pButtons = buttons.data(),
      .nDefaultButton = IDCANCEL,
      .pfCallback = approval_prompt_timer,
      .lpCallbackData = reinterpret_cast<LONG_PTR>(&state),
  };
  int pressed = IDCANCEL;
  if (FAILED(TaskDialogIndirect(&dialog, &pressed, nullptr, nullptr))) return ApprovalAnswer::deny;
  return static_cast<ApprovalAnswer>(pressed);
}

void ApprovalPrompts::handleApprovalRequest(Json event) {
  pendingApproval_ = std::move(event);
  if (approvalPrompt_) {
    // The loop below, further up the stack, shows the new request once the prompt has closed.
    approvalPrompt_->withdrawn = true;
    return;
  }
  while (pendingApproval_) decide(*std::exchange(pendingApproval_, std::nullopt));
}

void ApprovalPrompts::decide(const Json& event) {
  const ApprovalPromptState& state = approvalPrompt_.emplace(
      ApprovalPromptState{.id = event.at("id").get<std::string>(),
                          .ticket = event.at("ticket").get<std::int64_t>(),
                          .expiresAt = event.at("expiresAt").get<std::int64_t>()});
  const ScopeExit close([this] { approvalPrompt_.reset(); });

  ApprovalAnswer answer = ApprovalAnswer::deny;
  if (with_.accepting() && state.stands(unix_seconds())) {
    answer = with_.ask({.deviceLabel = device_row_label(event.at("name").get<std::string>()),
                        .canRemember = event.value("canRemember", false),
                        .viaCode = event.value("viaCode", false)},
                       state);
  }
  if (!state.stands(unix_seconds())) return;
  with_.post({{"type", "approve"},
              {"id", state.id},
              {"ticket", state.ticket},
              {"allow", answer == ApprovalAnswer::allowOnce || answer == ApprovalAnswer::remember},
              {"remember", answer == ApprovalAnswer::remember}});
}

void ApprovalPrompts::approvalUpdate(const Json& event) {
  if (approvalPrompt_ && event.at("id") == approvalPrompt_->id &&
      event.at("ticket") == approvalPrompt_->ticket) {
    approvalPrompt_->withdrawn = true;
  }
  if (pendingApproval_ && same_approval(*pendingApproval_, event)) pendingApproval_.reset();
}

void ApprovalPrompts::abandon() {
  pendingApproval_.reset();
  if (approvalPrompt_) approvalPrompt_->withdrawn = true;
}

}  // namespace pelmar
