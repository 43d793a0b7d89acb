#include "account/agent_lock_screen.h"

#include "ipc/desktop_agent_client.h"

namespace pelmar {
namespace {

class AgentLockScreen final : public LockScreen {
 public:
  bool agentAvailable() override { return DesktopAgentClient::instance().available(); }
  bool agentHasRelayOwner() override { return DesktopAgentClient::instance().relayOwner(); }
  void setAllowLocked(bool allowed) override {
    DesktopAgentClient::instance().setAllowLocked(allowed);
  }

  bool enrollmentAllowed() override { return false; }
  bool lock_enrollment_possible() override { return false; }
  bool lock_enroll_hidden_for(const std::string&) override { return true; }
  std::unique_ptr<LockEnrollment> makeEnrollment(Session) override { return nullptr; }
};

}  // namespace

std::shared_ptr<LockScreen> make_agent_lock_screen() { return std::make_shared<AgentLockScreen>(); }

}  // namespace pelmar
