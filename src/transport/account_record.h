#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"

namespace pelmar {

// The contents of the account file. The JSON members belong to the code that writes them.
struct AccountRecord {
  static AccountRecord withNewIdentity();
  static AccountRecord parse(std::string_view text);

  // Holds the keys in the clear: the caller wipes it.
  std::string serialize() const;

  // What the service knows this PC by. It changes with the account.
  KeyPair deviceKeys;
  // Signs in, and is the root from which each account's device key is derived. It never changes.
  KeyPair browserKeys;
  // The last version report that the service accepted.
  std::string acknowledgedVersion;
  Json wallpaper = Json::object();
  // The service's token reply; null when signed out.
  Json credential;
  Json codeHost;
  Json pendingLogin;
};

}  // namespace pelmar
