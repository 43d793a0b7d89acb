#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

// Windows Hello's consent dialog, shown on the PC when the person at the viewer chooses it for an
// enrollment. The probe and the dialog run on threads of their own. Account thread only.
namespace pelmar {

class PinConfirmation {
 public:
  struct State {
    std::atomic<bool> cancelled = false;
    // -1 pending, 0 not verified, 1 verified.
    std::atomic<int> result = -1;
  };

  // Whether Windows Hello is set up for this user. Waits at most about 2.5 s.
  static bool available();

  // Cancels a dialog that is still open and opens another with this caption.
  void start(std::wstring message);
  // Nothing while the dialog is open; then once, whether it was verified.
  std::optional<bool> poll();
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

void probe_consent_availability(const std::shared_ptr<std::atomic<int>>& value);
void runConsentPrompt(const std::shared_ptr<PinConfirmation::State>& state, std::wstring message);

}  // namespace pelmar
