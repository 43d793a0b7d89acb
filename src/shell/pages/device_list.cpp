#include "shell/pages/device_list.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "base/ui.h"
#include "i18n/localize.h"
#include "shell/pages/device_row.h"

namespace pelmar {
namespace {

// Keeps a visible list from painting while it is refilled.
class ListRedrawGuard {
 public:
  // WM_SETREDRAW would show a hidden list.
  explicit ListRedrawGuard(HWND list) : list_(list), suspended_(IsWindowVisible(list)) {
    if (suspended_) SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
  }
  ListRedrawGuard(const ListRedrawGuard&) = delete;
  ListRedrawGuard& operator=(const ListRedrawGuard&) = delete;
  ~ListRedrawGuard() {
    if (suspended_) SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list_, nullptr, FALSE);
  }

 private:
  HWND list_;
  bool suspended_;
};

bool same_device_order(const Json& left, const Json& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](const Json& a, const Json& b) { return a.at("id") == b.at("id"); });
}

std::optional<int> find_device_by_id(const Json& rows, const std::string& id) {
  for (int index = 0; !id.empty() && index < std::ssize(rows); ++index) {
    if (row_id(rows[index]) == id) return index;
  }
  return std::nullopt;
}

}  // namespace

DeviceList::DeviceList(ControlSet& controls, const PageState& state)
    : list(controls.createControl(L"LISTBOX", localize(L"계정에 등록된 기기"), Command::deviceList,
                                  LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS |
                                      LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP)),
      refreshButton(controls.button(Command::refreshDevices, localize(L"새로고침"))),
      notice(controls.label(localize(L"등록된 기기 목록을 새로고침해 주세요."), Font::small,
                            Tone::secondary)),
      controls_(controls),
      state_(state) {
  applyRowHeight();
  add_behaviour(
      list, [this](HWND, auto... message) { return onMessage(message...); },
      "Cannot initialize computer list");
}

void DeviceList::applyRowHeight() const {
  ListBox_SetItemHeight(list, 0, controls_.theme().pixels(kDeviceRowHeight));
}

void DeviceList::showRegisteredDevices(const Json& message, const std::wstring& noticeText) {
  receivedDeviceRows_ = message.at("rows");
  deviceGeneration_ = message.value("generation", std::string());
  deviceNotice_ = noticeText;
  rebuild();
}

void DeviceList::rebuild() {
  Json rows = Json::array();
  for (const Json& row : receivedDeviceRows_) {
    if (!onHome() || (!is_this_pc(row) && is_computer(row))) rows.push_back(row);
  }
  if (rows != deviceRows_) replaceRows(std::move(rows));
  if (!state_.account.signedIn) listNotice_.clear();
  set_window_text_if_changed(notice, noticeText());
}

void DeviceList::replaceRows(Json rows) {
  const std::string selectedId = selectedDeviceId();
  const int topIndex = ListBox_GetTopIndex(list);
  const std::string topId = rowAt(topIndex) ? row_id(*rowAt(topIndex)) : "";

  const ListRedrawGuard guard(list);
  const bool sameOrder = same_device_order(deviceRows_, rows);
  const Json previous = std::exchange(deviceRows_, std::move(rows));
  if (!sameOrder) ListBox_ResetContent(list);
  for (int index = 0; index < rowCount(); ++index) {
    if (sameOrder && previous[index] == deviceRows_[index]) continue;
    if (sameOrder) ListBox_DeleteString(list, index);
    ListBox_InsertString(list, index, device_item_text(deviceRows_[index], !onHome()).c_str());
  }
  if (const auto selected = find_device_by_id(deviceRows_, selectedId)) {
    ListBox_SetCurSel(list, *selected);
  }
  if (deviceRows_.empty()) return;
  const int nearestTop = std::clamp(topIndex, 0, rowCount() - 1);
  ListBox_SetTopIndex(list, find_device_by_id(deviceRows_, topId).value_or(nearestTop));
}

const wchar_t* DeviceList::noticeText() const {
  if (onHome() && !listNotice_.empty()) return listNotice_.c_str();
  if (!deviceNotice_.empty()) return deviceNotice_.c_str();
  if (onHome()) {
    return deviceRows_.empty() ? localize(L"같은 계정의 다른 컴퓨터가 없어요.")
                               : localize(L"컴퓨터를 선택하면 연결해요.");
  }
  return deviceRows_.empty() ? localize(L"등록된 기기 목록을 새로고침해 주세요.")
                             : localize(L"이 PC의 등록은 계정 화면에서 로그아웃하면 해제돼요.");
}

void DeviceList::setNotice(const std::wstring& text, bool remember) {
  listNotice_ = remember ? text : L"";
  set_window_text_if_changed(notice, text);
}

const Json* DeviceList::rowAt(LRESULT index) const {
  return index >= 0 && index < rowCount() ? &deviceRows_[index] : nullptr;
}

const Json* DeviceList::selectedRow() const {
  const Json* row = rowAt(ListBox_GetCurSel(list));
  return row && !is_this_pc(*row) ? row : nullptr;
}

std::string DeviceList::selectedDeviceId() const {
  const Json* row = selectedRow();
  return row ? row_id(*row) : "";
}

std::string DeviceList::selectedConnectableDeviceId() const {
  const Json* row = selectedRow();
  return row && is_computer(*row) ? row_id(*row) : "";
}

std::wstring DeviceList::selectedDeviceName() const {
  const Json* row = selectedRow();
  return row ? row_name(*row) : L"";
}

void DeviceList::drawDeviceRow(const DRAWITEMSTRUCT& item) const {
  FillRect(item.hDC, &item.rcItem, controls_.theme().brush(Surface::card));
  if (const Json* row = rowAt(static_cast<int>(item.itemID))) {
    draw_device_card(controls_.theme(), item, *row);
  }
}

std::optional<LRESULT> DeviceList::onMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  const POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  switch (message) {
    case WM_LBUTTONDOWN:
      pressedRowId_ = rowIdUnder(point);
      pressPoint_ = point;
      break;
    case WM_MOUSEMOVE:
      if (isDrag(point)) pressedRowId_.clear();
      break;
    case WM_LBUTTONUP: {
      const LRESULT answer = DefSubclassProc(list, message, wparam, lparam);
      // By id, because the list may have been refreshed while the button was down.
      const std::string pressed = std::exchange(pressedRowId_, {});
      if (pressed == rowIdUnder(point) && pressed == selectedConnectableDeviceId()) {
        requestConnection();
      }
      return answer;
    }
    case WM_CANCELMODE:
    case WM_KILLFOCUS:
      pressedRowId_.clear();
      break;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      pressedRowId_.clear();
      return handleAndRedrawIfScrolled(message, wparam, lparam);
    case WM_KEYDOWN:
      if (wparam != VK_RETURN || !takesEnter()) {
        return handleAndRedrawIfScrolled(message, wparam, lparam);
      }
      requestConnection();
      return 0;
    case WM_CHAR:
      if (wparam == L'\r') return 0;
      break;
    case WM_GETDLGCODE:
      if (wparam == VK_RETURN)
        return DefSubclassProc(list, message, wparam, lparam) | DLGC_WANTALLKEYS;
      break;
    default:
      break;
  }
  return std::nullopt;
}

LRESULT DeviceList::handleAndRedrawIfScrolled(UINT message, WPARAM wparam, LPARAM lparam) const {
  const int top = ListBox_GetTopIndex(list);
  const LRESULT answer = DefSubclassProc(list, message, wparam, lparam);
  if (ListBox_GetTopIndex(list) != top) {
    RedrawWindow(list, nullptr, nullptr, RDW_FRAME | RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
  }
  return answer;
}

std::string DeviceList::rowIdUnder(POINT point) const {
  const RECT client = client_rect(list);
  if (!PtInRect(&client, point)) return {};
  const LRESULT hit = SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(point.x, point.y));
  const Json* row = HIWORD(hit) == 0 ? rowAt(LOWORD(hit)) : nullptr;
  RECT item{};
  if (!row || ListBox_GetItemRect(list, LOWORD(hit), &item) == LB_ERR) return {};
  return PtInRect(&item, point) ? row_id(*row) : "";
}

bool DeviceList::isDrag(POINT point) const {
  const UINT dpi = controls_.theme().dpi();
  return std::abs(point.x - pressPoint_.x) >= GetSystemMetricsForDpi(SM_CXDRAG, dpi) ||
         std::abs(point.y - pressPoint_.y) >= GetSystemMetricsForDpi(SM_CYDRAG, dpi);
}

void DeviceList::requestConnection() const {
  if (!takesEnter() || state_.requestPending || selectedConnectableDeviceId().empty()) return;
  PostMessageW(controls_.window(), WM_COMMAND, static_cast<WPARAM>(Command::connectComputer), 0);
}

}  // namespace pelmar
