#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "account/account_mailbox.h"
#include "transport/account_store.h"
#include "transport/http.h"

namespace pelmar {

// What nearly every step of the account thread works with. It owns nothing and never changes.
struct AccountServices {
  AccountStore& store;
  HTTP& http;
  AccountMailbox& mailbox;
  std::stop_token stop;
  // Sends an event to the window.
  std::function<void(Json)> emit;
  // Sends the "state" event with one line of status, which the window translates.
  std::function<void(const std::string& text)> publish_state;
};

}  // namespace pelmar
