// Lets a scenario call the transport library, one operation at a time.
#include <windows.h>

#include <optional>

#include "base/encoding.h"
#include "base/process.h"
#include "base/unicode.h"
#include "rig/windows/agent/serve.h"
#include "transport/account_signal_route.h"
#include "transport/account_store.h"
#include "transport/direct_routes.h"
#include "transport/directory_feed.h"
#include "transport/host_updates.h"
#include "transport/http.h"
#include "transport/signed_session.h"
#include "transport/socket.h"

using namespace pelmar;

int main() {
  std::optional<AccountStore> store;
  std::optional<HTTP> http;
  std::optional<HostUpdates> hostFeed;
  std::optional<DirectoryFeed> directory;
  std::optional<SignedSession> session;
  std::shared_ptr<Socket> socket;
  AccountSignalRoute route;

  const auto action = [](auto work) {
    return [work](const Json& request) -> Json { return work(request), nullptr; };
  };
  rig::Operations operations;
  operations["open"] = [&](const Json&) -> Json {
    http.emplace(store.emplace());
    hostFeed.emplace(*http);
    directory.emplace(*http);
    return base64_encode(store->record().deviceKeys.publicKey);
  };
  operations["enter_machine_mode"] = action([](const Json&) { enter_machine_mode(); });
  operations["move_to_machine_store"] = action([&](const Json&) { store->moveToMachineStore(); });
  operations["adopt"] = action([&](const Json& request) {
    http->adoptDeviceKey(request.at("tokens"), store->record().deviceKeys);
  });
  operations["request"] = [&](const Json& request) {
    return http->request(request.at("method").get<std::string>(), request.at("path"),
                         request.value("body", Json()));
  };
  operations["poll"] = [&](const Json&) { return hostFeed->poll({}); };
  operations["start_directory"] = [&](const Json&) -> Json { return directory->start(); };
  operations["read_directory"] = [&](const Json&) { return directory->read().value_or(Json()); };
  operations["register_code"] = [&](const Json&) {
    const DirectAccess host = load_code_connect_info(*store);
    const Json body = {{"hostKey", base64_encode(store->record().deviceKeys.publicKey)},
                       {"platform", "windows"}};
    return direct_request("PUT", code_host_path(host), body, host.token);
  };

  operations["delete_room"] =
      action([](const Json& request) { delete_room({request.at("id"), request.at("token")}); });

  operations["connect"] = action([&](const Json& request) {
    socket = http->openSignalSocket(request.at("id"));
    route.attach(socket);
  });
  operations["disconnect"] = action([&](const Json&) {
    route.detachSocket();
    socket.reset();
  });
  operations["take"] = [&](const Json&) -> Json { return socket->takeReceived(); };
  operations["hello"] = [&](const Json& request) {
    session.emplace(store->record().deviceKeys,
                    ExpectedViewer{request.at("id"), request.at("key")});
    return session->answer_viewer_hello(request.at("message"), {});
  };
  operations["signal"] = action([&](const Json& request) {
    session->send_signed_signal(
        {request.at("kind"), request.at("payload")},
        [&](const Json& envelope) { route.queue_account_signal(envelope); });
  });
  operations["accept"] = [&](const Json& request) {
    const TimePoint now(Seconds(request.value("at", 0)));
    Json delivered = Json::array();
    for (const Signal& signal : session->accept_signal_sequence(request.at("message"), now)) {
      delivered.push_back(Json::array({signal.kind, signal.payload}));
    }
    return delivered;
  };
  // What any other program of the user may do to a file: 0 or the Windows error.
  operations["remove"] = [](const Json& request) -> Json {
    const std::wstring path = utf8_to_wide(request.at("path").get<std::string>());
    return DeleteFileW(path.c_str()) ? 0 : GetLastError();
  };
  operations["rename"] = [](const Json& request) -> Json {
    const std::wstring from = utf8_to_wide(request.at("from").get<std::string>());
    const std::wstring to = utf8_to_wide(request.at("to").get<std::string>());
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
  };
  rig::serve(operations);
}
