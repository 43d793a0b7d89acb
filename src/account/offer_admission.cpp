#include "account/offer_admission.h"

#include <thread>

#include "account/local_probes.h"
#include "account/session_service.h"
#include "base/process.h"
#include "base/session_id.h"
#include "base/trace.h"

namespace pelmar {
namespace {

constexpr Seconds kWakeWait{1};
constexpr Milliseconds kWakeStep{25};
constexpr ViewerPermissions kControlOnly{
    .audio = false, .clipboard = false, .fileRead = false, .fileWrite = false};

void accept_session(HTTP& http, const std::string& id) {
  http.request("POST", session_path(id) + "/accept", Json::object());
}

}  // namespace

OfferAdmission::Offer OfferAdmission::Offer::parse(const Json& entry) {
  Offer offer{.id = entry.at("id"),
              .pending = json_string(entry, "state") == "pending",
              .accepted = json_string(entry, "state") == "accepted",
              .expiresAt = json_int64(entry, "expiresAt").value_or(0),
              .viewerKey = entry.value("viewerKey", ""),
              .viewerName = json_string(entry, "viewerName")};
  // The id goes into request paths.
  require(is_uuid(offer.id), "Invalid account event session");
  offer.viewerId = viewer_key_id(offer.viewerKey);
  return offer;
}

void OfferAdmission::review(const Json& offers, ServiceTime now) {
  HostSessions& sessions = parts_.sessions;
  if (!parts_.prompt.isCodeRequest()) {
    parts_.prompt.invalidate_stale_approval(offers, /*requirePending=*/true, now);
  }
  bool currentListed = false;
  for (const Json& entry : offers) {
    const Offer offer = Offer::parse(entry);
    if (offer.id == sessions.lastEndedId() || now >= offer.expiresAt) continue;
    if (!sessions.current() && (offer.pending || offer.accepted) && !consider(offer)) break;
    currentListed |=
        offer.accepted && sessions.current() && sessions.current()->admission().id == offer.id;
  }
  if (sessions.current() && !sessions.isCodeSession() && !currentListed) {
    trace_event(ConnectionEvent::sessionMissing);
    sessions.end(
        {EndReason::goneFromFeed, false, "연결이 종료됐어요. 같은 계정의 접속을 기다리고 있어요."});
  }
}

bool OfferAdmission::consider(const Offer& offer) {
  using Locked = DesktopAccess::LockedAdmission;
  Locked locked = Locked::none;
  if (machine_mode()) {
    if (!parts_.desktop.reachable() || !offer.viewerId ||
        !parts_.approvals.viewer_lock_enrolled(*offer.viewerId)) {
      return true;
    }
    // Once accepted, it waits for a desktop that can be shown like any other session.
    if (offer.pending) locked = Locked::enrolled;
  } else if (offer.viewerId && !parts_.prompt.isCodeRequest()) {
    locked = parts_.desktop.admissionWhileLocked(*offer.viewerId);
  }

  if (locked == Locked::none && !(parts_.desktop.reachable() && is_expected_input_desktop())) {
    return considerWhileBlocked(offer);
  }
  if (offer.accepted) {
    adopt(offer, {.approvedUnattended = locked == Locked::toEnroll});
  } else if (locked == Locked::none) {
    approveOwnDevice(offer);
  } else {
    acceptAtOnce(offer);
  }
  return true;
}

bool OfferAdmission::considerWhileBlocked(const Offer& offer) {
  if (parts_.prompt.pending() || !offer.viewerId) return true;
  wakeScreen(offer.id);
  if (parts_.services.stop.stop_requested()) return false;
  if (is_expected_input_desktop()) {
    parts_.presence.reread();
    return false;
  }
  if (offer.accepted) adopt(offer, {.waitsForDesktop = true});
  return true;
}

void OfferAdmission::wakeScreen(const std::string& offerId) {
  const std::stop_token& stop = parts_.services.stop;
  if (offerId == screenWokenFor_ || is_expected_input_desktop() || !dismiss_screen_saver(stop))
    return;
  screenWokenFor_ = offerId;
  const TimePoint deadline = monotonic_now() + kWakeWait;
  while (!is_expected_input_desktop() && !stop.stop_requested() && monotonic_now() < deadline) {
    std::this_thread::sleep_for(kWakeStep);
  }
}

void OfferAdmission::acceptAtOnce(const Offer& offer) {
  parts_.prompt.clear_approval();
  try {
    accept_session(parts_.services.http, offer.id);
  } catch (const std::exception&) {
    if (parts_.services.http.loginRequiredAgain()) throw;
  }
  parts_.presence.pollSoon();
}

// A device of the same account is never put to the user.
void OfferAdmission::approveOwnDevice(const Offer& offer) {
  const std::uint64_t ticket = parts_.prompt.offer(
      {offer.id, offer.expiresAt, offer.viewerKey, offer.viewerName.value_or("연결 기기")});
  if (ticket == 0 || !offer.viewerId) return;
  parts_.services.mailbox.post({{"type", "approve"},
                                {"id", offer.id},
                                {"ticket", ticket},
                                {"allow", true},
                                {"remember", false}});
}

void OfferAdmission::answer(const ApprovalRequest& request, bool allow, bool remember) {
  const AccountServices& services = parts_.services;
  parts_.presence.pollSoon();
  const bool told = ignore_failure([&] {
    if (allow) return accept_session(services.http, request.id);
    services.http.request("DELETE", session_path(request.id));
  });
  if (!told) {
    return services.publish_state("접속 승인 결과를 확인하지 못했어요. 원격 접속은 계속 대기해요.");
  }
  const std::optional<std::string> viewerId = viewer_key_id(request.viewerKey);
  if (!allow || !remember || !viewerId) return;
  try {
    parts_.approvals.open_approved_viewers().remember(*viewerId, request.viewerName);
    parts_.approvals.publish_approved_viewers();
  } catch (const std::exception&) {
    services.publish_state(kNotRememberedText);
  }
}

void OfferAdmission::adopt(const Offer& offer, HostAdmission terms) {
  terms.id = offer.id;
  terms.viewerKey = offer.viewerKey;
  terms.viewerName = offer.viewerName.value_or("");
  terms.expiresAt = offer.expiresAt;
  trace_event(ConnectionEvent::accepted);
  try {
    require(offer.viewerId.has_value(), "접속 기기 신원을 확인하지 못했어요.");
    terms.viewerId = *offer.viewerId;
    terms.permissions =
        machine_mode() ? kControlOnly
                       : parts_.approvals.open_approved_viewers().permissionsFor(terms.viewerId);
    parts_.sessions.adopt(terms);
    parts_.services.publish_state("기기에 직접 연결하고 있어요.");
  } catch (const std::exception& error) {
    if (parts_.services.http.loginRequiredAgain()) throw;
    trace_event(ConnectionEvent::signalFailure);
    parts_.sessions.giveBack(terms, EndReason::command);
    parts_.sessions.end(SessionEnding::failure(EndReason::command, error));
  }
}

}  // namespace pelmar
