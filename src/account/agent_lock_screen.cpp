#include "account/agent_lock_screen.h"

#include "account/lock_enrollment.h"
#include "account/password_checks.h"
#include "base/preferences.h"
#include "base/registry.h"
#include "base/unicode.h"
#include "capture/lock_enrollment_prompt.h"
#include "ipc/desktop_agent_client.h"

namespace pelmar {
namespace {

class AgentLockScreen final : public LockScreen {
 public:
  AgentLockScreen() { connect_enrollment_prompt(); }

  bool agentAvailable() override { return DesktopAgentClient::instance().available(); }
  bool agentHasRelayOwner() override { return DesktopAgentClient::instance().relayOwner(); }
  void setAllowLocked(bool allowed) override {
    DesktopAgentClient::instance().setAllowLocked(allowed);
  }

  bool enrollmentAllowed() override {
    const LockoutBudget budget = read_lockout_budget();
    return budget.attemptsPerEnrollment > 0 && budget.failuresPerWindow > 0;
  }
  bool lock_enrollment_possible() override {
    return DesktopAgentClient::instance().agentPresent() && !windows_account_without_password();
  }
  bool lock_enroll_hidden_for(const std::string& viewerKeyId) override {
    return Registry(HKEY_CURRENT_USER, kLockEnrollHiddenKey)
               .readDword(utf8_to_wide_or_empty(viewerKeyId).c_str())
               .valueOr(0) == 1;
  }
  std::unique_ptr<LockEnrollment> makeEnrollment(Session session) override {
    return make_session_enrollment(std::move(session), *this);
  }
};

}  // namespace

std::shared_ptr<LockScreen> make_agent_lock_screen() { return std::make_shared<AgentLockScreen>(); }

}  // namespace pelmar
