#include "account/approvals.h"

#include "base/error.h"
#include "base/process.h"
#include "base/security.h"
#include "base/trace.h"
#include "ipc/host_control.h"
#include "ipc/relay_store.h"
#include "protocol/device_list.h"
#include "transport/protected_settings.h"

namespace pelmar {
namespace {

constexpr int kMachineStoreNotWritten = 11;

// The logon-screen instance acts for the relay's owner; the user's own program only for its user.
bool relay_lists_viewer(const std::string& viewerId, const std::string& hostId) {
  return machine_mode() ? relay_viewer_enrolled(viewerId, hostId)
                        : relay_viewer_enrolled_for_user(viewerId, hostId);
}

}  // namespace

ApprovedViewerStore Approvals::open_approved_viewers() const {
  require(services_.http.signedIn(), "로그인 후 기기 승인을 관리할 수 있어요.");
  return ApprovedViewerStore::load(services_.store.deviceId(), services_.store.userId(),
                                   approved_viewers_key_path());
}

void Approvals::publish_approved_viewers() const {
  Json event = {
      {"type", "approvedViewers"}, {"rows", Json::array()}, {"revision", ""}, {"notice", ""}};
  try {
    const ApprovedViewerStore viewers = open_approved_viewers();
    event["rows"] = viewers.rememberedViewers();
    event["revision"] = viewers.revisionToken();
  } catch (const std::exception&) {
    // Looking at the list is no reason to stop sharing.
    event["notice"] = services_.http.signedIn() ? "승인 목록을 읽지 못했어요. 기존 정보는 유지돼요."
                                                : "로그인 후 기기 승인을 관리할 수 있어요.";
  }
  for (Json& row : event["rows"]) {
    const std::string id = row.at("id");
    if (!relay_lists_viewer(id, services_.store.deviceId())) continue;
    if (const std::uint64_t time = relay_enrolled_at(id)) row["lockEnrolledAt"] = time;
  }
  services_.emit(std::move(event));
}

bool Approvals::mayControl(const std::string& viewerId) const {
  const ApprovedViewerStore viewers = open_approved_viewers();
  return viewers.isRemembered(viewerId) && viewers.permissionsFor(viewerId).control;
}

bool Approvals::viewer_lock_enrolled(const std::string& viewerId) const {
  // The logon-screen instance cannot read the user's list, and goes by the relay alone.
  return relay_lists_viewer(viewerId, services_.store.deviceId()) &&
         read_host_preferences().allowControl && (machine_mode() || mayControl(viewerId));
}

bool Approvals::offer_lock_enrollment(const std::string& viewerId) const {
  // The logon-screen instance has no user whose password could be checked.
  return !machine_mode() && read_lock_password_enrollment() &&
         read_host_preferences().allowControl &&
         open_approved_viewers().permissionsFor(viewerId).control &&
         !viewer_lock_enrolled(viewerId);
}

void Approvals::announce_enrollment(const std::string& viewerId, const std::string& name) const {
  services_.emit({{"type", "lockScreenRelayEnrolled"},
                  {"viewerKeyID", viewerId},
                  {"name", name},
                  {"password", true}});
}

void Approvals::remember_enrolled_viewer(const std::string& viewerId,
                                         const std::string& name) const {
  ApprovedViewerStore viewers = open_approved_viewers();
  if (viewers.isRemembered(viewerId)) return;
  viewers.remember(viewerId,
                   !name.empty() && name.size() <= kMaxDeviceNameBytes ? name : "연결 기기");
}

std::uint32_t Approvals::enroll_relay_viewer_key(const std::string& viewerId) const {
  const std::string hostId = services_.store.deviceId();
  std::uint32_t error =
      control_service_relay_request(HostControlCommand::enrollViewer, hostId, viewerId);
  if (error == ERROR_SERVICE_NOT_ACTIVE) {
    error = enroll_relay_viewer_for_process_user(hostId, viewerId);
  }
  // Without the move the viewer still reaches the lock screen, though not the logon screen.
  if (error == ERROR_SUCCESS && !ignore_failure([&] { services_.store.moveToMachineStore(); })) {
    const DWORD reason = GetLastError();
    trace_event(ConnectionEvent::lockEnrollOutcome, kMachineStoreNotWritten);
    trace_event(ConnectionEvent::lockEnrollError, static_cast<int>(reason));
  }
  return error;
}

void Approvals::remove_relay_viewer_key(const std::string& viewerId) const {
  const std::string hostId = services_.store.deviceId();
  if (control_service_relay_request(HostControlCommand::removeViewer, hostId, viewerId) ==
          ERROR_SERVICE_NOT_ACTIVE &&
      is_relay_owner(current_user_sid())) {
    remove_relay_viewer(viewerId);
  }
  require(
      viewerId.empty() ? relay_viewers_of(hostId).empty() : !relay_lists_viewer(viewerId, hostId),
      "Lock screen relay key is still enrolled");
}

}  // namespace pelmar
