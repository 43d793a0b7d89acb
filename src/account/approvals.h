#pragma once

#include "account/account_services.h"
#include "account/approved_viewer_store.h"

namespace pelmar {

// Whom the signed-in user has approved, and which of them may reach the lock screen. Viewers are
// named by key id. Account thread only.
class Approvals {
 public:
  explicit Approvals(const AccountServices& services) : services_(services) {}

  ApprovedViewerStore open_approved_viewers() const;
  void publish_approved_viewers() const;

  // Remembered, with control allowed.
  bool mayControl(const std::string& viewerId) const;
  bool viewer_lock_enrolled(const std::string& viewerId) const;
  // Whether the user's own choices let this viewer enroll.
  bool offer_lock_enrollment(const std::string& viewerId) const;

  // Tells the window that the viewer may now reach the lock screen.
  void announce_enrollment(const std::string& viewerId, const std::string& name) const;

  void remember_enrolled_viewer(const std::string& viewerId, const std::string& name) const;
  // A Win32 error code.
  std::uint32_t enroll_relay_viewer_key(const std::string& viewerId) const;
  // An empty id removes every key. Throws when one is still enrolled afterwards.
  void remove_relay_viewer_key(const std::string& viewerId) const;

 private:
  const AccountServices& services_;
};

}  // namespace pelmar
