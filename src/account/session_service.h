#pragma once

#include <string>

#include "account/retry_windows.h"
#include "base/json.h"

// What host and viewer sessions both ask of the service and the deployment.
namespace pelmar {

class HTTP;

std::string session_path(const std::string& sessionId);

// Renews the approval when that is due. Throws once it has lapsed.
void renew_session_approval(HTTP& http, SessionRenewal& approval, const std::string& sessionId);

// An array of {"urls": [...]}; empty when no STUN server is set.
Json default_ice_servers();

}  // namespace pelmar
