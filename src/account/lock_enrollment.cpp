#include "account/lock_enrollment.h"

#include "account/approvals.h"
#include "account/enrollment_round.h"
#include "account/local_probes.h"
#include "account/password_checks.h"
#include "account/pin_confirmation.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/process.h"
#include "base/trace.h"
#include "base/unicode.h"
#include "capture/lock_enrollment_prompt.h"
#include "i18n/localize.h"
#include "ipc/desktop_agent_client.h"

namespace pelmar {
namespace {

constexpr std::uint32_t kEnrollmentFailed = 0xE0000010;
constexpr std::uint32_t kInvalidViewerKey = 0xE0000012;

// The values of the lockEnrollOutcome trace event.
enum Outcome : int {
  kShown = 1,
  kWrongPassword = 2,
  kEnrolled = 3,
  kNotEnrolled = 4,
  kRestricted = 5,
  kLockedOut = 6,
  kUncheckable = 7,
  kNoAttemptLeft = 8,
  kGivenUp = 9,
  kClosed = 10,
};

constexpr const wchar_t* kNotEnrolledText =
    L"등록하지 못했어요. PC에서 펠마르을 최신 버전으로 다시 설치해 주세요.";
constexpr const wchar_t* kNoAttemptText =
    L"지금은 더 시도할 수 없어요. 잠시 후 다시 연결하거나 PC 앞에서 잠금을 풀어 주세요.";
constexpr const wchar_t* kNoPasswordText = L"이 Windows 계정에는 비밀번호가 없어 등록할 수 없어요.";

void trace_outcome(Outcome outcome) { trace_event(ConnectionEvent::lockEnrollOutcome, outcome); }

// One viewer's enrollment within its host session: by a sealed password over the signalling, or
// on the prompt drawn in place of the secure desktop. Account thread only.
class SessionEnrollment final : public LockEnrollment {
 public:
  SessionEnrollment(LockScreen::Session session, LockScreen& lockScreen)
      : session_(std::move(session)), lockScreen_(lockScreen) {}

  ~SessionEnrollment() override {
    keys_.reset();
    consent_.cancel();
    if (enrollmentActive_) LockEnrollmentPrompt::instance().reset();
    if (withheld_ && session_.withholdData) session_.withholdData(false);
  }

  void begin_relay_enrollment() override {
    const LockoutBudget budget = read_lockout_budget();
    if (counter_ < budget.attemptsPerEnrollment) {
      send_password_state(budget);
    } else {
      send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "attempts"}});
    }
  }

  bool relayDone() const override { return relayDone_; }

  bool handle_lock_enrollment(const Signal& signal) override;

  void showPrompt() override {
    withhold(true);
    show(false, kMethodPassword);
  }

  void offerLocally() override {
    if (machine_mode() || !console_session_interactive() || !offerable() ||
        lockScreen_.lock_enroll_hidden_for(session_.viewerKeyId) ||
        !DesktopAgentClient::instance().agentPresent()) {
      return;
    }
    const std::int32_t method = PinConfirmation::available()         ? kMethodWindowsHello
                                : windows_account_without_password() ? kMethodNone
                                                                     : kMethodPassword;
    show(true, method);
    localOffer_ = true;
  }

  bool promptActive() const override { return enrollmentActive_; }
  bool servePrompt(TimePoint now, bool sharingActive, bool approvalExpired) override;

 private:
  void show(bool choiceOffered, std::int32_t method) {
    const LockoutBudget budget = read_lockout_budget();
    LockEnrollmentPrompt::instance().show(utf8_to_wide_or_empty(session_user_name_utf8()),
                                          std::max(budget.attemptsPerEnrollment - attemptsUsed_, 0),
                                          choiceOffered, method);
    enrollmentActive_ = true;
    began_ = monotonic_now();
    trace_outcome(kShown);
  }

  void withhold(bool withheld) {
    if (withheld_ == withheld || !session_.withholdData) return;
    withheld_ = withheld;
    session_.withholdData(withheld);
  }

  bool offerable() const {
    try {
      const LockoutBudget budget = read_lockout_budget();
      return session_.approvals &&
             session_.approvals->offer_lock_enrollment(session_.viewerKeyId) &&
             budget.attemptsPerEnrollment > 0 && budget.failuresPerWindow > 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool enrolled() const {
    try {
      return session_.approvals && session_.approvals->viewer_lock_enrolled(session_.viewerKeyId);
    } catch (const std::exception&) {
      return false;
    }
  }

  void send_lock_enrollment_state(Json payload) {
    payload["version"] = 1;
    session_.sendSignal({"windows-lock-enrollment", std::move(payload)});
  }

  void send_password_state(const LockoutBudget& budget) {
    keys_ = EnrollmentKeyPair::generate();
    send_lock_enrollment_state(
        {{"state", "password"},
         {"account", session_user_name_utf8()},
         {"key", base64_encode(keys_->publicKey)},
         {"attemptsLeft", std::max(0, budget.attemptsPerEnrollment - counter_)}});
  }

  // A Win32 error or one of ours; 0 when the viewer is enrolled.
  std::uint32_t enroll() const {
    if (!is_key_id(session_.viewerKeyId) || !session_.approvals) return kInvalidViewerKey;
    try {
      session_.approvals->remember_enrolled_viewer(session_.viewerKeyId,
                                                   session_.connectedViewerName);
      return session_.approvals->enroll_relay_viewer_key(session_.viewerKeyId);
    } catch (const std::exception&) {
      return kEnrollmentFailed;
    }
  }

  void announce() const {
    ignore_failure([this] { session_.approvals->publish_approved_viewers(); });
    session_.approvals->announce_enrollment(session_.viewerKeyId, session_.connectedViewerName);
  }

  void complete_local_enrollment();
  void checkPassword(const std::wstring& password);
  void stopPrompt() {
    consent_.cancel();
    LockEnrollmentPrompt::instance().reset();
    enrollmentActive_ = false;
    localOffer_ = false;
  }

  LockScreen::Session session_;
  LockScreen& lockScreen_;

  // The box road.
  std::optional<EnrollmentKeyPair> keys_;
  std::int32_t counter_ = 0;
  bool relayDone_ = false;

  // The prompt road.
  bool enrollmentActive_ = false;
  bool localOffer_ = false;
  TimePoint began_{};
  std::int32_t attemptsUsed_ = 0;
  PinConfirmation consent_;
  bool withheld_ = false;
};

bool SessionEnrollment::handle_lock_enrollment(const Signal& signal) {
  if (!is_lock_enrollment_signal(signal)) return false;
  const bool begin = is_lock_enrollment_begin(signal);
  require(session_.enrollmentHello && session_.enrollmentHello(),
          "Unexpected lock enrollment message");
  if (!offerable()) {
    keys_.reset();
    if (enrolled()) {
      relayDone_ = true;
      send_lock_enrollment_state({{"state", "enrolled"}});
    } else {
      send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "notAllowed"}});
    }
    return true;
  }
  if (begin) {
    begin_relay_enrollment();
    return true;
  }

  const Json& payload = signal.payload;
  const Json* key = json_member(payload, "key");
  const Json* box = json_member(payload, "box");
  require(key && key->is_string() && box && box->is_string() && keys_.has_value(),
          "Invalid lock enrollment message");
  // The key pair serves one box.
  const EnrollmentKeyPair keys = *std::exchange(keys_, std::nullopt);
  std::wstring password;
  const WipeOnExit wipePassword(password);
  require(open_lock_enroll_box(keys, session_.viewerKeyId, key->get_ref<const std::string&>(),
                               box->get_ref<const std::string&>(), password),
          "Lock enrollment message rejected");

  const LockoutBudget budget = read_lockout_budget();
  PasswordFailureLog& log = PasswordFailureLog::instance();
  if (counter_ >= budget.attemptsPerEnrollment) {
    send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "attempts"}});
    return true;
  }
  if (!log.allows(budget)) {
    send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "cooldown"}});
    return true;
  }
  switch (verifyWindowsPassword(password)) {
    case kPasswordVerified:
      if (enroll() == 0) {
        relayDone_ = true;
        send_lock_enrollment_state({{"state", "enrolled"}});
        announce();
      } else {
        // Lock screen relay enrollment failed.
        send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "setupFailed"}});
      }
      break;
    case kPasswordWrong:
      log.record();
      ++counter_;
      if (counter_ < budget.attemptsPerEnrollment) {
        keys_ = EnrollmentKeyPair::generate();
        send_lock_enrollment_state({{"state", "rejected"},
                                    {"key", base64_encode(keys_->publicKey)},
                                    {"attemptsLeft", budget.attemptsPerEnrollment - counter_}});
      } else {
        send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "attempts"}});
      }
      break;
    case kPasswordRestricted:
      send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "noPassword"}});
      break;
    case kPasswordLockedOut:
      send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "lockedOut"}});
      break;
    default:
      send_lock_enrollment_state({{"state", "unavailable"}, {"reason", "unavailable"}});
      break;
  }
  return true;
}

void SessionEnrollment::complete_local_enrollment() {
  const std::uint32_t error = enroll();
  if (error == 0) {
    trace_outcome(kEnrolled);
    announce();
    lockScreen_.setAllowLocked(true);
    stopPrompt();
    withhold(false);
    return;
  }
  trace_outcome(kNotEnrolled);
  trace_event(ConnectionEvent::lockEnrollError, static_cast<std::int32_t>(error));
  LockEnrollmentPrompt::instance().setError(localize(kNotEnrolledText));
}

void SessionEnrollment::checkPassword(const std::wstring& password) {
  LockEnrollmentPrompt& prompt = LockEnrollmentPrompt::instance();
  const LockoutBudget budget = read_lockout_budget();
  PasswordFailureLog& log = PasswordFailureLog::instance();
  if (attemptsUsed_ >= budget.attemptsPerEnrollment || !log.allows(budget)) {
    trace_outcome(kNoAttemptLeft);
    prompt.setError(localize(kNoAttemptText));
    return;
  }
  const PasswordCheck result = verifyWindowsPassword(password);
  trace_event(ConnectionEvent::lockEnrollError, static_cast<std::int32_t>(password_check_detail()));
  switch (result) {
    case kPasswordVerified:
      complete_local_enrollment();
      return;
    case kPasswordWrong:
      trace_outcome(kWrongPassword);
      log.record();
      ++attemptsUsed_;
      if (const std::int32_t left = budget.attemptsPerEnrollment - attemptsUsed_; left > 0) {
        prompt.setAttemptsLeft(left);
      } else {
        prompt.setError(localize(kNoAttemptText));
      }
      return;
    case kPasswordRestricted:
      trace_outcome(kRestricted);
      prompt.setError(localize(kNoPasswordText));
      return;
    case kPasswordLockedOut:
      trace_outcome(kLockedOut);
      prompt.setError(localize(L"Windows 계정이 잠겨 있어요. 잠시 후 다시 시도해 주세요."));
      return;
    default:
      trace_outcome(kUncheckable);
      prompt.setError(
          localize(L"지금은 비밀번호를 확인할 수 없어요. PC 앞에서 잠금을 풀어 주세요."));
      return;
  }
}

bool SessionEnrollment::servePrompt(TimePoint now, bool sharingActive, bool approvalExpired) {
  LockEnrollmentPrompt& prompt = LockEnrollmentPrompt::instance();
  const std::optional<bool> consent = consent_.poll();
  const bool closeRequested = localOffer_ && prompt.takeCloseRequest();
  switch (enrollment_round_step({.began = began_,
                                 .now = now,
                                 .localOffer = localOffer_,
                                 .closeRequested = closeRequested,
                                 .sharingActive = sharingActive,
                                 .approvalExpired = approvalExpired,
                                 .offerable = [this] { return offerable(); },
                                 .localDesktopUsable = local_desktop_usable})) {
    case EnrollmentRoundStep::closeOffer:
      trace_outcome(kClosed);
      if (closeRequested && prompt.dontAskAgain()) lock_enroll_hidden(session_.viewerKeyId);
      stopPrompt();
      return true;
    case EnrollmentRoundStep::unlocked:
      stopPrompt();
      withhold(false);
      return true;
    case EnrollmentRoundStep::giveUp:
      trace_outcome(kGivenUp);
      return false;
    case EnrollmentRoundStep::serve:
      break;
  }

  if (consent) {
    if (*consent && localOffer_ && local_desktop_usable()) {
      complete_local_enrollment();
    } else {
      prompt.setMessage(
          localize(L"PIN을 확인하지 못했어요. 다시 시도하거나 비밀번호로 등록해 주세요."));
    }
    return true;
  }
  if (const std::optional<std::int32_t> choice = prompt.takeChoice()) {
    if (*choice == kChoiceWindowsHello) {
      prompt.dismiss();
      consent_.start(localize(L"Windows 컴퓨터 등록"));
    } else if (*choice == kChoiceWithoutPassword) {
      if (localOffer_ && local_desktop_usable() && windows_account_without_password()) {
        complete_local_enrollment();
      } else {
        prompt.setError(localize(kNoPasswordText));
      }
    }
    return true;
  }
  if (std::optional<std::wstring> password = prompt.takePassword()) {
    std::wstring local = std::move(*password);
    const WipeOnExit wipeLocal(local);
    checkPassword(local);
  }
  return true;
}

}  // namespace

std::unique_ptr<LockEnrollment> make_session_enrollment(LockScreen::Session session,
                                                        LockScreen& lockScreen) {
  return std::make_unique<SessionEnrollment>(std::move(session), lockScreen);
}

}  // namespace pelmar
