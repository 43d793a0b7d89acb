#include "protocol/hello.h"

#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "base/text.h"
#include "protocol/signal_envelope.h"

namespace pelmar {
namespace {

class Hello : public testing::Test {
 protected:
  ViewerHello read(const Json& changes) const {
    Json body = outbound_hello_options(/*canDecodeHevc=*/false);
    body.update({{"sessionID", session}, {"nonce", nonce}, {"publicKey", key}});
    body.update(changes);
    return read_viewer_hello(body, {ascii_lower(session), key});
  }

  Json withEdge(const KeyPair& signer, int edge) const {
    const std::string purpose = "windows-initial-video-edge";
    return {{"windowsAutomaticVideoSettingsVersion", 2},
            {"windowsInitialVideoEdge",
             sign_signal_body(signer, signal_body({session, nonce, purpose}, 0, {purpose, edge}))}};
  }

  const KeyPair keys = KeyPair::generate();
  const std::string key = base64_encode(keys.publicKey);
  const std::string session = new_session_id();
  const std::string nonce = new_session_id();
};

TEST_F(Hello, OurOwnOptionsAreAccepted) {
  const ViewerHello hello =
      read({{"windowsConfigurationVersion", 1}, {"windowsStableConfigurationVersion", 1}});
  EXPECT_EQ(hello.configurationVersion, 2);
  EXPECT_TRUE(hello.usesBrimTransport() && hello.preferH264);
}

TEST_F(Hello, EachRefusalNamesItsReason) {
  const std::pair<Json, const char*> cases[] = {
      {{{"nonce", "short"}}, "Invalid Windows viewer hello"},
      {{{"sessionID", nonce}}, "Account session identity mismatch"},
      {{{"publicKey", base64_encode(PublicKey{})}}, "Account session identity mismatch"},
      {{{"windowsVideoMode", "BrimWebRTC"}}, "Unsupported Windows video mode"},
      {{{"windowsKeyboardVersion", 1}}, "Unsupported Windows keyboard extension"},
      {{{"windowsRealtimeHEVCSettingsVersion", 1}}, "Unsupported realtime HEVC settings version"},
      {{{"windowsCurtainVersion", 4'294'967'297}}, "Unsupported Windows curtain version"},
      {{{"windowsS2Version", 1}}, "Unsupported Windows general mode"},
      {{{"windowsVideoFPS", 90}}, "Unsupported Windows frame rate"},
      {{{"supportsSessionModes", false}}, "Windows session mode negotiation incomplete"},
      {{{"filesOnly", true}, {"windowsSessionModesVersion", 0}},
       "Windows file-only connection needs session mode support"},
      {withEdge(KeyPair::generate(), 1920), "Invalid initial video signature"},
      {withEdge(keys, 1600), "Invalid initial video edge"},
  };
  for (const auto& refused : cases) EXPECT_FAILS(read(refused.first), refused.second);
  EXPECT_EQ(read(withEdge(keys, 1920)).initialVideoEdge, 1920);
  // The extension may be of any type, and has its own reason.
  EXPECT_FAILS(read({{"windowsKeyboardExtensionVersion", "1"}}),
               "Unsupported Windows keyboard extension");
}

TEST_F(Hello, AValueOfTheWrongTypeFailsAsTheJsonLibraryReadsIt) {
  for (const Json& changes :
       {Json{{"windowsVideoFPS", "60"}}, Json{{"windowsKeyboardVersion", nullptr}},
        Json{{"windowsCurtainVersion", "1"}},
        Json{{"windowsConfigurationVersion", Json::array({2})}},
        Json{{"windowsMediaVersion", true}}, Json{{"windowsVideoMode", 1}},
        Json{{"filesOnly", 0}}}) {
    EXPECT_THROW(read(changes), Json::type_error) << changes.dump();
  }
  // A number counts as it stands: one that would wrap or round into a version is refused.
  EXPECT_FAILS(read({{"windowsMediaVersion", 1.5}}), "Unsupported Windows media version");
  EXPECT_EQ(read({{"windowsVideoFPS", 30.0}}).videoFps, 30);
}

}  // namespace
}  // namespace pelmar
