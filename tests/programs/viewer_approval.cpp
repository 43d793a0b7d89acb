// Keeps a viewer approved for this PC, as a lock-screen enrollment would have, beside a running
// application.
#include "account/approved_viewer_store.h"
#include "rig/windows/agent/serve.h"
#include "transport/protected_settings.h"

using namespace pelmar;

int main() {
  rig::serve({{"remember", [](const Json& request) -> Json {
                 ApprovedViewerStore::load(request.at("host"), request.at("user"),
                                           approved_viewers_key_path())
                     .remember(request.at("viewer"), request.at("name"));
                 return nullptr;
               }}});
}
