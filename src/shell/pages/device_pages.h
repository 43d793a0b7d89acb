#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "shell/pages/device_list.h"
#include "shell/pages/page_frame.h"

namespace pelmar {

// All devices of the account. UI thread.
class RegisteredDevicesPage {
 public:
  RegisteredDevicesPage(ControlSet& controls, PageFrame& frame, DeviceList& devices);
  void layout();
  void refreshButtons() const;

 private:
  ControlSet& controls_;
  PageFrame& frame_;
  DeviceList& devices_;
  HWND openPermissions_;
  HWND unregister_;
};

// The viewers that this PC remembers, and unlocking it remotely. UI thread.
class ApprovedDevicesPage {
 public:
  ApprovedDevicesPage(ControlSet& controls, const PageState& state, PageFrame& frame);
  void layout();
  void refreshButtons() const;

  // Commands send the revision back, so that they cannot act on a list that has changed since.
  void showApprovedViewers(const Json& rows, std::string revision, const std::wstring& notice);
  const std::string& revision() const { return approvedRevision_; }
  std::string selectedApprovedViewerId() const;
  void setNotice(const std::wstring& text) const;
  HWND list() const { return list_; }
  HWND lockPasswordBox() const { return lockPassword_; }

 private:
  ControlSet& controls_;
  const PageState& state_;
  PageFrame& frame_;
  HWND list_;
  HWND revoke_;
  HWND revokeAll_;
  HWND refresh_;
  HWND remoteUnlock_;
  HWND lockPassword_;
  HWND showEnrollment_;
  HWND notice_;
  Json approvedRows_ = Json::array();
  std::string approvedRevision_;
};

// What one device may do on this PC. An answer counts only for the opening that asked. UI thread.
class PermissionsPage {
 public:
  PermissionsPage(ControlSet& controls, PageFrame& frame);
  void layout();

  // Starts an edit and returns the command that loads it.
  Json show_device_permissions(std::string deviceId, std::string generation,
                               std::wstring deviceName);
  void showDevicePermissions(const Json& event);
  // The command that saves the boxes, or null when saving is not possible now.
  Json device_permissions_request();
  void clearDeviceSelection() { edit_ = {}; }
  // The device may be gone from a list of another generation.
  void closeUnlessOfGeneration(const std::string& generation);

 private:
  struct Edit {
    std::string deviceId;
    std::string generation;
    std::string ticket;
    std::string revision;
    bool waiting = false;
  };

  Json command(const char* type) const;
  void setEditable(bool editable, const std::wstring& notice) const;

  ControlSet& controls_;
  PageFrame& frame_;
  std::array<HWND, 5> rangeBoxes_;
  HWND save_;
  HWND back_;
  HWND notice_;
  Edit edit_;
  std::wstring rangeTitle_;
  std::uint64_t rangeCounter_ = 0;
};

}  // namespace pelmar
