// Times input messages from their arrival on a channel to the call that hands them to Windows.
// Windows' own calls are faked, so what is left is the host's share.
#include <algorithm>

#include "base/encoding.h"
#include "host/testing.h"
#include "rig/windows/agent/serve.h"

using namespace pelmar;

namespace {

constexpr const char* kChallenge = "challenge";

Json signed_button(const Json& payload, const KeyPair& keys) {
  const std::string body = Json{{"sessionID", fake::kSessionID},
                                {"recipient", "host"},
                                {"nonce", kChallenge},
                                {"sequence", payload.at("sequence")},
                                {"kind", "windows-viewer-button/v1"},
                                {"payload", base64_encode(bytes_of(payload.dump()))}}
                               .dump();
  return {{"windowsSignedButton",
           {{"body", base64_encode(bytes_of(body))},
            {"signature", base64_encode(keys.sign(bytes_of(body)))}}}};
}

// In microseconds, sorted.
Json time_messages(const Json& request) {
  const bool signs = request.at("signed");
  const KeyPair keys = KeyPair::generate();
  fake::Rig rig;
  if (signs) rig.settings.signedButtons = {keys.publicKey, "host", fake::kSessionID, kChallenge};
  rig.connect();

  std::vector<std::int64_t> times;
  while (times.size() < request.at("count")) {
    const Json payload = rig.stamped(request.at("members"));
    const std::string text =
        (signs ? signed_button(payload, keys) : channel_message("input", payload)).dump();
    const TimePoint arrival = monotonic_now();
    rig.deliver(text);
    if (rig.system.take().empty()) throw std::runtime_error("Nothing was injected");
    times.push_back((rig.system.lastSentAt - arrival).count());
  }
  std::ranges::sort(times);
  return times;
}

}  // namespace

int main() { rig::serve({{"time", time_messages}}); }
