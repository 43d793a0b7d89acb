#include "account/device_commands.h"

#include "account/local_probes.h"
#include "i18n/user_text.h"

namespace pelmar {
namespace {

bool names_revision(const Json& command, const ApprovedViewerStore& viewers) {
  return json_string(command, "revision") == viewers.revisionToken();
}

}  // namespace

bool DeviceCommands::isSelectionValid(const Json& command) const {
  return services_.http.signedIn() &&
         devices_.directory().selectionValid(devices_.owner(), command.value("id", ""),
                                             command.value("generation", ""));
}

void DeviceCommands::endSessionOf(const std::string& viewerId) {
  if (host_.sessions().serves(viewerId)) host_.sessions().close_host_session(EndReason::command);
}

void DeviceCommands::permissions(const Json& command, bool save) {
  const std::string id = command.value("id", "");
  Json reply = {{"type", "devicePermissions"},
                {"id", id},
                {"generation", command.value("generation", "")},
                {"ticket", command.value("ticket", "")},
                {"saved", false}};
  try {
    require(isSelectionValid(command),
            "기기 목록이 바뀌었어요. 등록된 기기에서 다시 선택해 주세요.");
    ApprovedViewerStore viewers = approvals_.open_approved_viewers();
    const std::string name = devices_.directory().nameOf(id);
    if (save) {
      require(names_revision(command, viewers),
              "허용 범위가 바뀌었어요. 등록된 기기에서 다시 열어 주세요.");
      const ViewerPermissions granted = parse_viewer_permissions(command.at("permissions"));
      viewers.setPermissions(id, name, granted);
      if (host_.sessions().serves(id)) host_.sessions().current()->setPermissions(granted);
      reply["saved"] = true;
      approvals_.publish_approved_viewers();
    }
    reply.update({{"name", name},
                  {"revision", viewers.revisionToken()},
                  {"permissions", viewer_permissions_json(viewers.permissionsFor(id))},
                  {"notice", save ? "허용 범위를 저장했어요. 현재 연결과 다음 접속에 적용해요."
                                  : "PC 전체 설정에서 허용한 기능 안에서만 사용할 수 있어요."}});
  } catch (const std::exception& error) {
    reply.update({{"error", true}, {"notice", user_error_text(error.what())}});
  }
  services_.emit(std::move(reply));
}

void DeviceCommands::removeRegisteredDevice(const Json& command) {
  if (!isSelectionValid(command)) {
    return devices_.publish_registered_devices(
        "목록이 바뀌었어요. 새로고침 후 기기를 다시 선택해 주세요.");
  }
  const std::string id = command.at("id");
  if (!ignore_failure([&] { devices_.remove(id); })) {
    return devices_.publish_registered_devices(
        "기기 등록 해제 결과를 확인하지 못했어요. 새로고침으로 확인해 주세요.");
  }
  const bool wasConnected = host_.sessions().serves(id);
  endSessionOf(id);
  try {
    approvals_.remove_relay_viewer_key(id);
    ApprovedViewerStore viewers = approvals_.open_approved_viewers();
    if (viewers.isRemembered(id)) viewers.forget(id);
    approvals_.publish_approved_viewers();
    devices_.publish_registered_devices(
        "계정에서 기기 등록을 해제했어요. 해당 기기는 다시 로그인해야 해요.");
    if (wasConnected)
      services_.publish_state("연결을 마쳤어요. 같은 계정의 접속을 기다리고 있어요.");
  } catch (const std::exception&) {
    host_.stop_host_sharing();
    devices_.publish_registered_devices(
        "계정 등록은 해제됐어요. PC 승인 기록을 정리하지 못해 원격 접속을 껐어요.");
    services_.publish_state("기기 등록 해제 후 이 PC의 승인 기록을 확인해 주세요.");
  }
}

void DeviceCommands::revokeViewer(const Json& command) {
  const bool revoked = ignore_failure([&] {
    const std::string id = command.at("id");
    ApprovedViewerStore viewers = approvals_.open_approved_viewers();
    require(names_revision(command, viewers) && !id.empty(), "Stale approval list");
    endSessionOf(id);
    // The key goes first: while it is enrolled, the row has to stay for another try.
    approvals_.remove_relay_viewer_key(id);
    viewers.forget(id);
  });
  approvals_.publish_approved_viewers();
  services_.publish_state(
      revoked ? "이 PC에 저장된 기기 승인을 해제했어요. 기기별 허용 범위는 유지돼요."
              : "기기 승인을 해제하지 못했어요. 새로고침 후 다시 선택해 주세요.");
}

void DeviceCommands::revokeAllViewers(const Json& command) {
  const char* text = "이 PC의 모든 기기 승인을 해제했어요. 다음 접속은 PC에서 허용해 주세요.";
  try {
    ApprovedViewerStore viewers = approvals_.open_approved_viewers();
    if (names_revision(command, viewers)) {
      host_.sessions().close_host_session(EndReason::command);
      host_.prompt().reset_approval_prompt();
      services_.store.forgetCodeViewers();
      approvals_.remove_relay_viewer_key("");
      viewers.forgetAll();

      require(save_preference_flag(L"Unattended", false), "PC settings could not be saved.");
      services_.emit({{"type", "unattendedRevoked"}});
      host_.presence().setUnattended(false);
      host_.presence().pollSoon();
    } else {
      text = "승인 목록이 바뀌었어요. 다시 확인해 주세요.";
    }
  } catch (const std::exception&) {
    host_.stop_host_sharing();
    text =
        "승인 해제를 모두 확인하지 못해 원격 접속을 껐어요. 승인 목록과 접속 설정을 확인해 주세요.";
  }
  approvals_.publish_approved_viewers();
  services_.publish_state(text);
}

void DeviceCommands::enroll_console_viewer(const Json& command, bool idle) {
  Json outcome = {{"type", "consoleEnrollmentUnavailable"}};
  ignore_failure([&] {
    const std::string id = command.at("id");
    require(idle && local_desktop_usable(), "Sign-in enrollment is available on the local desktop");
    require(names_revision(command, approvals_.open_approved_viewers()) &&
                approvals_.mayControl(id) && read_host_preferences().allowControl,
            "Approval is no longer available");
    require(approvals_.enroll_relay_viewer_key(id) == 0, "Lock screen relay enrollment failed");
    outcome = {{"type", "lockScreenRelayEnrolled"}, {"viewerKeyID", id}};
  });
  approvals_.publish_approved_viewers();
  services_.emit(std::move(outcome));
}

}  // namespace pelmar
