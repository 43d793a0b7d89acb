#include "transport/errors.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace pelmar {
namespace {

constexpr int kDefaultCapacityWaitSeconds = 60;

constexpr bool is_usable_wait(int seconds) { return seconds >= 1 && seconds <= 86'400; }

}  // namespace

AccountCapacityError::AccountCapacityError(int retryAfter)
    : AccountTransportError(kCapacityExhausted),
      retryAfter_(is_usable_wait(retryAfter) ? retryAfter : kDefaultCapacityWaitSeconds) {}

FailureFacts FailureFacts::of(const std::exception& error) {
  if (const auto* api = dynamic_cast<const APIError*>(&error)) {
    return {.status = api->status(), .retryAfter = api->retryAfter()};
  }
  if (const auto* capacity = dynamic_cast<const AccountCapacityError*>(&error)) {
    return {.transport = true, .retryAfter = capacity->retryAfter()};
  }
  return {.transport = dynamic_cast<const AccountTransportError*>(&error) != nullptr};
}

int parse_retry_after(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return 0;
  const int seconds = std::stoi(std::string(text));
  return is_usable_wait(seconds) ? seconds : 0;
}

int account_error_code(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "session_not_authorized",   "device_revoked", "windows_host_unavailable",
      "windows_host_offline",     "host_required",  "viewer_required",
      "refresh_expired_or_reused"};
  const auto found = std::ranges::find(kWords, word);
  return found == kWords.end() ? 0 : static_cast<int>(found - kWords.begin()) + 1;
}

}  // namespace pelmar
