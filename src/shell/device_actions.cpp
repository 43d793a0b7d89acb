#include "shell/device_actions.h"

#include "i18n/localize.h"
#include "shell/dialogs.h"

namespace pelmar {

bool DeviceActions::handleCommand(Command command, UINT notification) {
  switch (command) {
    case Command::connectComputer:
      connectComputer();
      break;
    case Command::connectCode:
      connectCode();
      break;
    case Command::cancelRequest:
      cancelRequest();
      break;
    case Command::codeInput:
      if (notification == EN_CHANGE) pages_.home().updateCodeInput();
      break;
    case Command::stopScreen:
      stopScreen();
      break;
    case Command::toggleCurtain:
      account_.post({{"type", "curtain"}, {"enabled", !pages_.state().account.curtainActive}});
      break;
    case Command::approvedList:
      if (notification == LBN_SELCHANGE) pages_.approved().refreshButtons();
      break;
    case Command::refreshApproved:
      account_.postType("approvedViewers");
      break;
    case Command::revokeViewer:
      revokeViewer();
      break;
    case Command::revokeAllViewers:
      revokeAllViewers();
      break;
    case Command::enableRemoteUnlock:
      enableRemoteUnlock();
      break;
    case Command::deviceList:
      if (notification == LBN_SELCHANGE) pages_.registered().refreshButtons();
      break;
    case Command::refreshDevices:
      account_.postType("registeredDevices");
      break;
    case Command::unregisterDevice:
      unregisterDevice();
      break;
    case Command::openPermissions:
      openPermissions();
      break;
    case Command::savePermissions:
      savePermissions();
      break;
    default:
      return false;
  }
  return true;
}

void DeviceActions::connectComputer() {
  const std::string id = pages_.devices().selectedConnectableDeviceId();
  if (pages_.state().requestPending || id.empty()) return;
  pages_.beginRequest(WindowPages::RequestSource::list, localize(L"연결을 요청하고 있어요."));
  account_.post(
      {{"type", "connectComputer"}, {"id", id}, {"generation", pages_.devices().generation()}});
}

void DeviceActions::connectCode() {
  if (pages_.state().requestPending) {
    if (pages_.state().codeRequest) account_.postType("cancelComputer");
    return;
  }
  const std::optional<std::string> code = pages_.home().enteredCode();
  if (!code || !account_.exists()) {
    return pages_.home().setCodeNotice(localize(L"연결할 기기의 10자리 코드를 입력해 주세요."));
  }
  pages_.beginRequest(WindowPages::RequestSource::code, localize(L"연결 코드를 확인하고 있어요."));
  account_.post({{"type", "connectCode"}, {"code", *code}});
}

void DeviceActions::cancelRequest() {
  if (OutboundViewer* viewer = viewer_.viewer()) {
    viewer->endSession();
  } else {
    account_.postType("cancelComputer");
  }
}

void DeviceActions::stopScreen() {
  if (!pages_.state().account.showsScreen() || pages_.state().screenStopRequested) return;
  pages_.markScreenStopRequested();
  account_.postType("stopScreen");
}

// The next three build their command before they ask: the list may change behind the dialog, and
// the answer holds only for what the user saw.
void DeviceActions::revokeViewer() {
  const std::string id = pages_.approved().selectedApprovedViewerId();
  if (id.empty()) return;
  Json command{{"type", "revokeViewer"}, {"id", id}, {"revision", pages_.approved().revision()}};
  if (confirm(
          window_, localize(L"기기 승인 해제"),
          localize(
              L"선택한 기기의 이 PC 자동 접속 승인을 해제할까요? 이 기기가 현재 연결 중이면 연결도 종료돼요. 같은 계정 모두 바로 연결 설정은 그대로 유지돼요."),
          MB_ICONQUESTION)) {
    account_.post(std::move(command));
  }
}

void DeviceActions::revokeAllViewers() {
  Json command{{"type", "revokeAllViewers"}, {"revision", pages_.approved().revision()}};
  if (confirm(
          window_, localize(L"모든 승인 해제"),
          localize(
              L"이 PC의 모든 기기 승인을 해제할까요? 같은 계정 바로 연결도 끄고 현재 연결을 종료해요. 계정 로그인과 파일은 유지돼요."),
          MB_ICONQUESTION)) {
    account_.post(std::move(command));
  }
}

void DeviceActions::unregisterDevice() {
  const DeviceList& devices = pages_.devices();
  const std::string id = devices.selectedDeviceId();
  if (id.empty()) return;
  Json command{
      {"type", "removeRegisteredDevice"}, {"id", id}, {"generation", devices.generation()}};
  const std::wstring question =
      devices.selectedDeviceName() +
      localize(
          L"의 계정 등록을 해제할까요? 해당 기기의 진행 중인 연결이 종료되며 다시 로그인해야 해요. 파일은 삭제하지 않아요.");
  if (confirm(window_, localize(L"계정 기기 등록 해제"), question, MB_ICONWARNING)) {
    account_.post(std::move(command));
  }
}

void DeviceActions::enableRemoteUnlock() {
  const std::string id = pages_.approved().selectedApprovedViewerId();
  if (id.empty()) return;
  account_.post({{"type", "consoleEnrollmentIdentity"},
                 {"id", id},
                 {"revision", pages_.approved().revision()}});
}

void DeviceActions::openPermissions() {
  if (!pages_.devices().selectedDeviceId().empty()) account_.post(pages_.editSelectedDevice());
}

void DeviceActions::savePermissions() {
  Json command = pages_.permissions().device_permissions_request();
  if (!command.is_null()) account_.post(std::move(command));
}

}  // namespace pelmar
