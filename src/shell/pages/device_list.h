#pragma once

#include <string>

#include "shell/pages/page_state.h"
#include "shell/ui/control_set.h"

namespace pelmar {

// The account's devices as cards. The home page shows only the computers that this PC can view, and
// a click connects; the page of registered devices shows them all. UI thread.
class DeviceList {
 public:
  DeviceList(ControlSet& controls, const PageState& state);
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // Takes {"rows", "generation"}. The selection and the scroll position follow the device ids.
  void showRegisteredDevices(const Json& message, const std::wstring& noticeText);
  // Filters the last message again for the page that is now shown.
  void rebuild();
  // A remembered text stays on the home page when the list is refreshed.
  void setNotice(const std::wstring& text, bool remember);

  int rowCount() const { return static_cast<int>(deviceRows_.size()); }
  const std::string& generation() const { return deviceGeneration_; }
  // Both are empty when nothing, or this PC, is selected.
  std::string selectedDeviceId() const;
  std::string selectedConnectableDeviceId() const;
  std::wstring selectedDeviceName() const;

  void applyRowHeight() const;
  void drawDeviceRow(const DRAWITEMSTRUCT& item) const;

  const HWND list;
  const HWND refreshButton;
  const HWND notice;

 private:
  bool onHome() const { return state_.page == Page::home; }
  const Json* rowAt(LRESULT index) const;
  const Json* selectedRow() const;
  void replaceRows(Json rows);
  const wchar_t* noticeText() const;

  std::optional<LRESULT> onMessage(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handleAndRedrawIfScrolled(UINT message, WPARAM wparam, LPARAM lparam) const;
  std::string rowIdUnder(POINT point) const;
  bool isDrag(POINT point) const;
  bool takesEnter() const { return onHome() && state_.account.signedIn; }
  void requestConnection() const;

  ControlSet& controls_;
  const PageState& state_;
  Json deviceRows_ = Json::array();
  Json receivedDeviceRows_ = Json::array();
  std::string deviceGeneration_;
  std::wstring deviceNotice_;
  std::wstring listNotice_;
  std::string pressedRowId_;
  POINT pressPoint_{};
};

}  // namespace pelmar
