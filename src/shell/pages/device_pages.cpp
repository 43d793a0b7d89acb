#include "shell/pages/device_pages.h"

#include <windowsx.h>

#include "base/clock.h"
#include "base/ui.h"
#include "i18n/localize.h"
#include "i18n/user_text.h"
#include "shell/pages/device_row.h"

namespace pelmar {
namespace {

// In the order of the boxes.
constexpr std::array kPermissionNames{"control", "audio", "clipboard", "fileRead", "fileWrite"};

void place_three_buttons(ControlSet& controls, int top, const std::array<HWND, 3>& buttons) {
  const int width = (controls.columnWidth() - 68) / 3;
  int left = 252;
  for (const HWND button : buttons) {
    controls.placeControl(button, {left, top, width, 40});
    left += width + 10;
  }
}

std::wstring approved_item_text(const Json& row) {
  std::wstring text = row_name(row);
  if (const std::int64_t enrolledAt = json_int64(row, "lockEnrolledAt").value_or(0);
      enrolledAt > 0) {
    text += std::wstring(L" · ") + localize(L"원격 잠금 해제 등록") + L' ' +
            local_date_text(enrolledAt);
  }
  return text;
}

}  // namespace

RegisteredDevicesPage::RegisteredDevicesPage(ControlSet& controls, PageFrame& frame,
                                             DeviceList& devices)
    : controls_(controls),
      frame_(frame),
      devices_(devices),
      openPermissions_(controls.button(Command::openPermissions, localize(L"기기 허용 범위"))),
      unregister_(controls.button(Command::unregisterDevice, localize(L"선택 기기 등록 해제"))) {}

void RegisteredDevicesPage::refreshButtons() const {
  const bool selected = !devices_.generation().empty() && !devices_.selectedDeviceId().empty();
  enable_keeping_keyboard(openPermissions_, selected);
  enable_keeping_keyboard(unregister_, selected);
}

void RegisteredDevicesPage::layout() {
  refreshButtons();
  controls_.setPageCard(124, 486);
  frame_.placeHeader(localize(L"등록된 기기"), localize(L"같은 계정에 등록된 기기를 관리하세요."));
  frame_.placeSection(
      localize(L"계정 기기 목록"), 150,
      localize(
          L"같은 계정의 기기는 별도 승인 없이 연결돼요. 등록 해제하면 해당 기기의 계정 연결과 진행 중인 원격 연결이 종료돼요. 파일은 삭제하지 않아요."),
      198, 64);
  controls_.placeControl(devices_.list, {252, 272, controls_.innerWidth(), 128});
  place_three_buttons(controls_, 410, {openPermissions_, unregister_, devices_.refreshButton});
  controls_.placeControl(devices_.notice, {228, 500, controls_.columnWidth(), 42});
  controls_.placeControl(frame_.backToAccount, {228, 548, 240, 42});
}

ApprovedDevicesPage::ApprovedDevicesPage(ControlSet& controls, const PageState& state,
                                         PageFrame& frame)
    : controls_(controls),
      state_(state),
      frame_(frame),
      list_(controls.createControl(
          L"LISTBOX", localize(L"승인된 기기"), Command::approvedList,
          LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP | WS_BORDER)),
      revoke_(controls.button(Command::revokeViewer, localize(L"선택 기기 승인 해제"))),
      revokeAll_(controls.button(Command::revokeAllViewers, localize(L"모든 승인 해제"))),
      refresh_(controls.button(Command::refreshApproved, localize(L"새로고침"))),
      remoteUnlock_(controls.button(Command::enableRemoteUnlock, localize(L"원격 잠금 해제 켜기"))),
      lockPassword_(
          controls.toggle(Command::lockPasswordEnrollment,
                          localize(L"기기에서 프로필 비밀번호로 원격 잠금 해제 등록 허용"),
                          ToggleStyle::atRightEdge, BS_MULTILINE)),
      showEnrollment_(
          controls.button(Command::showEnrollmentAgain, localize(L"등록 창 다시 띄우기"))),
      notice_(
          controls.label(localize(L"승인 목록을 확인해 주세요."), Font::small, Tone::secondary)) {
  set_checked(lockPassword_, true);
}

void ApprovedDevicesPage::refreshButtons() const {
  const bool selected = !selectedApprovedViewerId().empty();
  enable_keeping_keyboard(revoke_, selected);
  enable_keeping_keyboard(remoteUnlock_, selected);
  EnableWindow(revokeAll_, state_.account.signedIn);
}

void ApprovedDevicesPage::layout() {
  const int column = controls_.columnWidth();
  const int half = (column - 60) / 2;
  refreshButtons();
  controls_.setPageCard(124, 486);
  frame_.placeHeader(localize(L"승인된 기기"), localize(L"이 PC에 저장된 접속 승인을 관리하세요."));
  frame_.placeSection(
      localize(L"기기별 접속 승인"), 150,
      localize(
          L"같은 계정 모두 바로 연결을 켜면 이 목록과 별도로 접속할 수 있어요. 모든 승인 해제는 해당 설정도 끄고 현재 연결을 종료해요."),
      192, 64);
  controls_.placeControl(list_, {252, 258, controls_.innerWidth(), 120});
  place_three_buttons(controls_, 388, {revoke_, revokeAll_, refresh_});
  controls_.placeControl(remoteUnlock_, {252, 438, half, 36});
  controls_.placeControl(lockPassword_, {half + 264, 434, half, 44});
  controls_.placeControl(notice_, {228, 507, column, 38});
  controls_.placeControl(frame_.backToAccount, {228, 548, 240, 42});
  controls_.placeControl(showEnrollment_, {480, 548, std::min(column - 252, 320), 42});
}

void ApprovedDevicesPage::showApprovedViewers(const Json& rows, std::string revision,
                                              const std::wstring& notice) {
  const std::string selectedId = selectedApprovedViewerId();
  approvedRevision_ = std::move(revision);
  approvedRows_ = rows;
  ListBox_ResetContent(list_);
  for (const Json& row : approvedRows_) {
    const int index = ListBox_AddString(list_, approved_item_text(row).c_str());
    if (!selectedId.empty() && row_id(row) == selectedId) ListBox_SetCurSel(list_, index);
  }
  refreshButtons();
  if (!notice.empty()) return setNotice(notice);
  setNotice(approvedRows_.empty()
                ? localize(L"이 PC에 저장된 기기 승인이 없어요.")
                : localize(L"선택한 기기의 자동 접속 승인만 해제해요. 계정 로그인은 유지돼요."));
}

std::string ApprovedDevicesPage::selectedApprovedViewerId() const {
  const int index = ListBox_GetCurSel(list_);
  return index >= 0 && index < std::ssize(approvedRows_) ? row_id(approvedRows_[index]) : "";
}

void ApprovedDevicesPage::setNotice(const std::wstring& text) const {
  set_window_text_if_changed(notice_, text);
}

PermissionsPage::PermissionsPage(ControlSet& controls, PageFrame& frame)
    : controls_(controls),
      frame_(frame),
      save_(controls.button(Command::savePermissions, localize(L"허용 범위 저장"))),
      back_(controls.button(Command::backToDevices, localize(L"등록된 기기로 돌아가기"))),
      notice_(controls.label(L"")) {
  const auto box = [&](Command id, const wchar_t* text) {
    return controls.toggle(id, text, ToggleStyle::atRightEdge);
  };
  rangeBoxes_ = {box(Command::permitControl, localize(L"마우스·키보드·게임패드 제어")),
                 box(Command::permitAudio, localize(L"PC 시스템 소리")),
                 box(Command::permitClipboard, localize(L"텍스트 복사·붙여넣기")),
                 box(Command::permitFileRead, localize(L"공유 폴더 파일 보기·다운로드·재생")),
                 box(Command::permitFileWrite, localize(L"공유 폴더로 파일 받기"))};
}

void PermissionsPage::layout() {
  controls_.setPageCard(124, 486);
  frame_.placeHeader(localize(L"기기 허용 범위"),
                     localize(L"이 PC에 접속할 때 사용할 수 있는 기능을 선택하세요."));
  frame_.placeSection(
      rangeTitle_, 150,
      localize(
          L"PC 전체 설정이 허용한 기능만 사용할 수 있어요. 자동 접속 승인과 계정 로그인은 바뀌지 않아요."),
      198, 54);
  for (int index = 0; index < std::ssize(rangeBoxes_); ++index) {
    controls_.placeControl(rangeBoxes_[index], {252, 264 + 34 * index, controls_.innerWidth(), 30});
  }
  controls_.placeControl(save_, {252, 442, 220, 40});
  controls_.placeControl(notice_, {228, 500, controls_.columnWidth(), 44});
  controls_.placeControl(back_, {228, 548, 260, 42});
}

Json PermissionsPage::show_device_permissions(std::string deviceId, std::string generation,
                                              std::wstring deviceName) {
  std::string ticket = generation + ':' + std::to_string(++rangeCounter_);
  edit_ = {.deviceId = std::move(deviceId),
           .generation = std::move(generation),
           .ticket = std::move(ticket),
           .waiting = true};
  rangeTitle_ = std::move(deviceName);
  for (const HWND box : rangeBoxes_) set_checked(box, false);
  setEditable(false, localize(L"이 기기의 허용 범위를 확인하고 있어요."));
  return command("devicePermissions");
}

void PermissionsPage::showDevicePermissions(const Json& event) {
  const auto text = [&](const char* name) { return event.value(name, std::string()); };
  if (edit_.deviceId.empty() || text("id") != edit_.deviceId ||
      text("generation") != edit_.generation || text("ticket") != edit_.ticket) {
    return;
  }
  edit_.waiting = false;
  edit_.revision = text("revision");
  const bool editable = !event.value("error", false) && !edit_.revision.empty();
  for (std::size_t index = 0; editable && index < rangeBoxes_.size(); ++index) {
    set_checked(rangeBoxes_[index],
                event.at("permissions").at(kPermissionNames[index]).get<bool>());
  }
  // device_row_label would put a stand-in name in place of an empty notice.
  const std::string notice = localize_utf8(text("notice"));
  setEditable(editable, notice.empty() ? L"" : device_row_label(notice, kNoticeUnits));
}

Json PermissionsPage::device_permissions_request() {
  if (edit_.waiting || edit_.deviceId.empty() || edit_.revision.empty()) return nullptr;
  Json request = command("saveDevicePermissions");
  request["revision"] = edit_.revision;
  for (std::size_t index = 0; index < rangeBoxes_.size(); ++index) {
    request["permissions"][kPermissionNames[index]] = is_checked(rangeBoxes_[index]);
  }
  edit_.waiting = true;
  setEditable(false, localize(L"허용 범위를 저장하고 있어요."));
  return request;
}

void PermissionsPage::closeUnlessOfGeneration(const std::string& generation) {
  if (edit_.deviceId.empty() || edit_.generation == generation) return;
  clearDeviceSelection();
  setEditable(false, localize(L"기기 목록이 바뀌었어요. 등록된 기기에서 다시 선택해 주세요."));
}

Json PermissionsPage::command(const char* type) const {
  return {{"type", type},
          {"id", edit_.deviceId},
          {"generation", edit_.generation},
          {"ticket", edit_.ticket}};
}

void PermissionsPage::setEditable(bool editable, const std::wstring& notice) const {
  // A disabled control that keeps the focus would leave the keyboard dead.
  const HWND focus = GetFocus();
  if (!editable && (focus == save_ || std::ranges::count(rangeBoxes_, focus) != 0)) SetFocus(back_);
  for (const HWND box : rangeBoxes_) EnableWindow(box, editable);
  EnableWindow(save_, editable);
  set_window_text_if_changed(notice_, notice);
}

}  // namespace pelmar
