/*
 * Checks which combinations of host platform, video route and callbacks ViewerRTC::create()
 * accepts, and that accepted clients can be closed without ever connecting. No host takes part, so
 * no signal or channel is exercised.
 */
#include "viewer/rtc/viewer_rtc.h"

#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"

namespace pelmar {
namespace {

using Platform = ViewerAuthentication::Platform;

// Keeps each authentication in `held` until the test body's clients are gone, because a client
// stores just a reference to it. The unique_ptr keeps that reference valid when the vector grows.
class ViewerRTCTest : public testing::Test {
 protected:
  ViewerAuthentication& authentication(Platform platform) {
    held.push_back(std::make_unique<ViewerAuthentication>(
        KeyPair::generate(), base64_encode(KeyPair::generate().publicKey), new_session_id(),
        "Laptop", Json::object(), platform));
    return *held.back();
  }

  // Sets the two callbacks that create() always demands; `macPacket` is left empty on request to
  // provoke the refusal for a Mac.
  static ViewerRTC::Callbacks callbacks(bool macPacket) {
    ViewerRTC::Callbacks callbacks{.owner = [](const Json&) {},
                                   .control = [](std::string_view, const Json&) {}};
    if (macPacket) callbacks.macPacket = [](ReceiverPacket) {};
    return callbacks;
  }

  static std::shared_ptr<ViewerMacVideo> route() {
    return std::make_shared<ViewerMacVideo>(MacQuality{}, false);
  }

  std::vector<std::unique_ptr<ViewerAuthentication>> held;
};

TEST_F(ViewerRTCTest, IsMadeOnlyForTheRouteOfItsHost) {
  EXPECT_FAILS(
      ViewerRTC::create(authentication(Platform::windows), callbacks(true), Json::array(), route()),
      "Viewer transport path mismatch");
  EXPECT_FAILS(
      ViewerRTC::create(authentication(Platform::mac), callbacks(true), Json::array(), nullptr),
      "Viewer transport path mismatch");
  EXPECT_FAILS(
      ViewerRTC::create(authentication(Platform::mac), callbacks(false), Json::array(), route()),
      "Mac GPU packet receiver missing");
  // Everything else fits a Windows host here, so the missing owner alone causes the failure.
  ViewerRTC::Callbacks ownerless = callbacks(false);
  ownerless.owner = nullptr;
  EXPECT_FAILS(ViewerRTC::create(authentication(Platform::windows), std::move(ownerless),
                                 Json::array(), nullptr),
               "Missing viewer connection owner");

  const auto windows = ViewerRTC::create(authentication(Platform::windows), callbacks(false),
                                         Json::array(), nullptr);
  windows->close();
  // The second call checks that closing twice does no harm; the destructor then closes once more.
  windows->close();
  const auto mac =
      ViewerRTC::create(authentication(Platform::mac), callbacks(true), Json::array(), route());
  mac->close();
}

}  // namespace
}  // namespace pelmar
