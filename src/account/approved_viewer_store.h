#pragma once

#include <string>

#include "account/viewer_permissions.h"

namespace pelmar {

// The viewers that one account has approved on this PC, sealed in the registry. It is loaded for
// one operation and dropped. Failures carry a text for the user and change nothing.
class ApprovedViewerStore {
 public:
  static ApprovedViewerStore load(const std::string& deviceId, const std::string& userId,
                                  std::wstring keyPath);

  // Changes with every save. A command from the window must name the list that it was shown.
  std::string revisionToken() const;

  bool hasEntry(const std::string& id) const;
  bool isRemembered(const std::string& id) const;
  Json rememberedViewers() const;
  // Everything, for a viewer that was never restricted.
  ViewerPermissions permissionsFor(const std::string& id) const;

  void remember(const std::string& id, const std::string& name);
  void setPermissions(const std::string& id, const std::string& name,
                      const ViewerPermissions& permissions);
  // These two keep the permissions; revoke removes them too.
  void forget(const std::string& id);
  void forgetAll();
  void revoke(const std::string& id);

 private:
  ApprovedViewerStore(std::wstring keyPath, std::string scope)
      : keyPath_(std::move(keyPath)), scope_(std::move(scope)) {}

  void adopt(const Json& document);
  void save(Json::array_t viewers);
  const Json* find(const std::string& id) const;

  std::wstring keyPath_;
  // Names the value and salts its seal, so a list copied from another account cannot be read.
  std::string scope_;
  std::string revision_;
  // As stored, with any members that this version does not know.
  Json::array_t viewers_;
};

}  // namespace pelmar
