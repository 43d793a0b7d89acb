/*
 * Plays both ends of a Mac session with real keys. ViewerMacDocument and ViewerAuthentication act
 * as the viewer, while the fixture's helpers seal documents and sign signals as the host. Tests of
 * the viewer's side open its document and look inside. Tests of the host's side start from a valid
 * body, change one member and expect a particular refusal. Times are plain numbers passed in, so
 * lifetimes are checked to the second without waiting.
 */
#include "viewer/session/mac_document.h"

#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"
#include "protocol/channel_message.h"

namespace pelmar {
namespace {

// An arbitrary fixed service time in Unix seconds, from which the other times are counted.
constexpr std::int64_t kNow = 1'800'000'000;

// Both ends of a Mac session: the host's documents and signals are made here as the host would.
class MacDocumentTest : public testing::Test {
 protected:
  // The initial offer has to come before the first document, because the hello in that document
  // carries it. The hello also supplies the viewer's nonce, which the host's signals must be
  // addressed to. As a side effect, every test starts with the lifetime already fixed at kNow +
  // 900.
  MacDocumentTest() {
    viewer->sendInitialOffer("initialBrim", "brim-start", {{"fps", 60}});
    ownHello = open(document.currentDocument(kNow)).at("hello");
    address = {id, ownHello.at("nonce"), key_id_of(own.publicKey)};
  }

  // Skips the five characters of "PSM1:", then decodes the envelope and the body inside it. The
  // signature is not checked here; the first test does that on its own.
  static Json open(const std::string& text) {
    const Json envelope = parse_json(text_of(base64_decode(text.substr(5))), 1 << 20);
    return parse_json(text_of(base64_decode(envelope.at("body").get<std::string>())), 1 << 20);
  }

  // `changes` replaces or adds top-level members, so a test names just what it wants to differ.
  Json hostHello(const Json& changes = Json::object()) const {
    Json hello = {{"sessionID", id},
                  {"publicKey", base64_encode(host.publicKey)},
                  {"nonce", hostNonce},
                  {"name", "Studio"},
                  {"supportsBrimTransports", true}};
    hello.update(changes);
    return hello;
  }

  // Signed with the host's key and addressed to the viewer's nonce and key, the opposite direction
  // of outgoing().
  Json hostSignal(std::uint64_t sequence, std::string kind = "offer") const {
    return sign_signal_body(host, signal_body(address, sequence, {std::move(kind), {{"n", 1}}}));
  }

  Json body(const Json& changes = Json::object()) const {
    Json value = {{"version", 1},
                  {"host", true},
                  {"hello", hostHello()},
                  {"expiresAt", kNow + 900},
                  {"messages", Json::array()}};
    value.update(changes);
    return value;
  }

  // Signs exactly the text that is encoded as the body. The signer is a parameter so that a test
  // can seal a sound body with the wrong key.
  static std::string seal(const Json& content, const KeyPair& signer) {
    const std::string text = dump_json(content);
    const Json envelope = {{"body", base64_encode(bytes_of(text))},
                           {"signature", base64_encode(signer.sign(bytes_of(text)))}};
    return "PSM1:" + base64_encode(bytes_of(dump_json(envelope)));
  }
  std::string sealed(const Json& changes = Json::object()) const {
    return seal(body(changes), host);
  }

  // Passing a session makes a correctly signed signal that belongs elsewhere, so that its scope
  // alone is at fault.
  Json outgoing(std::uint64_t sequence, std::string kind = "answer", std::string session = {}) {
    const SignalAddress to{session.empty() ? id : session, hostNonce, key_id_of(host.publicKey)};
    return signal_envelope(sign_signal_body(own, signal_body(to, sequence, {std::move(kind), 1})));
  }

  // The order of these members matters: `viewer` is built from the keys and the session
  // identifier, and `document` from `viewer`.
  const KeyPair host = KeyPair::generate();
  const KeyPair own = KeyPair::generate();
  const std::string id = new_session_id();
  const std::string hostNonce = new_session_id();
  std::shared_ptr<ViewerAuthentication> viewer = std::make_shared<ViewerAuthentication>(
      own, base64_encode(host.publicKey), id, "Laptop", Json{{"supportsBrimTransports", true}},
      ViewerAuthentication::Platform::mac);
  ViewerMacDocument document{viewer};
  Json ownHello;
  SignalAddress address;
};

TEST_F(MacDocumentTest, TheViewersDocumentIsSignedAndCarriesTheFirstVideoRequest) {
  const std::string text = document.currentDocument(kNow);
  ASSERT_TRUE(text.starts_with("PSM1:"));
  const Json envelope = parse_json(text_of(base64_decode(text.substr(5))), 1 << 20);
  // The signature covers the decoded body bytes, not their base64 text.
  const Bytes signedBody = base64_decode(envelope.at("body").get<std::string>());
  EXPECT_TRUE(verify_signature(own.publicKey, signedBody,
                               base64_decode(envelope.at("signature").get<std::string>())));
  const Json content = open(text);
  EXPECT_EQ(content.at("version"), 1);
  EXPECT_EQ(content.at("host"), false);
  EXPECT_EQ(content.at("expiresAt"), kNow + 900);
  EXPECT_FALSE(content.contains("codeRequestID"));
  const Json initial = content.at("hello").at("initialBrim");
  const Json initialBody =
      parse_json(text_of(base64_decode(initial.at("body").get<std::string>())), 1 << 20);
  EXPECT_EQ(initialBody.at("kind"), "brim-start");
  EXPECT_EQ(initialBody.at("recipient"), "brim-start");
  EXPECT_EQ(initialBody.at("sequence"), 0);
  // Parsing the body and writing it again gives the signed bytes back, so the body is in the form
  // that dump_json writes.
  EXPECT_EQ(text_of(ByteSpan(signedBody)), dump_json(content));
  EXPECT_FAILS(viewer->sendInitialOffer("initialBrim", "brim-start", 1),
               "Invalid initial viewer offer");
  // Unchanged history and lifetime: the same document, not signed anew.
  EXPECT_EQ(document.currentDocument(kNow + 10), text);
}

TEST_F(MacDocumentTest, OutgoingSignalsAreCheckedAndKept) {
  EXPECT_FAILS(document.recordOutgoing({{"signed", 1}}), "Invalid outgoing direct signal");
  EXPECT_FAILS(document.recordOutgoing(outgoing(1, "offer")),
               "Invalid outgoing direct signal scope");
  EXPECT_FAILS(document.recordOutgoing(outgoing(1, "answer", new_session_id())),
               "Invalid outgoing direct signal scope");
  // Well-formed base64, but of 63 bytes where a signature has 64.
  Json badSignature = outgoing(1);
  badSignature["signed"]["_0"]["signature"] = base64_encode(Bytes(63));
  EXPECT_FAILS(document.recordOutgoing(badSignature), "Invalid outgoing direct signature");

  const std::string before = document.currentDocument(kNow);
  document.recordOutgoing(outgoing(1));
  // Number 1 is taken, so reusing it fails even with another kind. The refusal does not use up a
  // number, and 2 is accepted next.
  EXPECT_FAILS(document.recordOutgoing(outgoing(1, "ice")), "Invalid outgoing direct signal scope");
  document.recordOutgoing(outgoing(2, "ice"));
  const std::string after = document.currentDocument(kNow + 1);
  EXPECT_NE(after, before);
  EXPECT_EQ(open(after).at("messages").size(), 2u);
  // One second later the document is new because of its messages, but the lifetime is still the
  // one set by the fixture at kNow.
  EXPECT_EQ(open(after).at("expiresAt"), kNow + 900);

  // Together with the two signals above, this fills the history to its limit of 256.
  for (std::uint64_t sequence = 3; sequence <= 256; ++sequence) {
    document.recordOutgoing(outgoing(sequence, "ice"));
  }
  EXPECT_FAILS(document.recordOutgoing(outgoing(257, "ice")),
               "Direct negotiation history exceeds bound");
  // The refused signal was added to a copy, so the stored history still has 256 entries.
  EXPECT_EQ(document.historySize(), 256u);
  document.markEstablished();
  // Once established, the 257 entries are trimmed to 64 instead of being refused. Marking alone
  // trims nothing; that happens with the next signal.
  document.recordOutgoing(outgoing(258, "ice"));
  EXPECT_EQ(document.historySize(), 64u);

  document.close();
  EXPECT_EQ(document.historySize(), 0u);
  EXPECT_FAILS(document.recordOutgoing(outgoing(300)), "Direct document owner closed");
  // A closed document and an unusable time share this message. Here it is the closing, as the same
  // time worked before.
  EXPECT_FAILS(document.currentDocument(kNow), "Invalid direct document lifetime");
}

TEST_F(MacDocumentTest, ALiveSessionRenewsItsDocumentAndANewOneExpires) {
  // At kNow + 900 no second is left, since the expiry must lie after `now`. The session is not yet
  // established, so there is no renewal.
  EXPECT_FAILS(document.currentDocument(kNow + 900), "Direct negotiation expired");
  ASSERT_EQ(viewer->openHostDocument(sealed(), kNow).signals.size(), 0u);
  // The authentication and the document each keep their own mark of a live session, so both are
  // set.
  viewer->markConnected();
  document.markEstablished();
  // 119 seconds remain, one less than the 120 at which renewal would not yet start. The new expiry
  // is counted from `late`, giving kNow + 1681.
  const std::int64_t late = kNow + 900 - 119;
  EXPECT_EQ(open(document.currentDocument(late)).at("expiresAt"), late + 900);
  // Built without a platform argument, this authentication is not a Mac host's.
  EXPECT_FAILS(ViewerMacDocument(std::make_shared<ViewerAuthentication>(
                   own, base64_encode(host.publicKey), id, "Laptop", Json::object())),
               "Missing direct document owner");
}

TEST_F(MacDocumentTest, HostDocumentsDeliverEachSignalOnce) {
  HostDocument first =
      viewer->openHostDocument(sealed({{"messages", {hostSignal(1), hostSignal(2, "ice")}}}), kNow);
  EXPECT_TRUE(first.related);
  EXPECT_EQ(first.hello, hostHello());
  ASSERT_EQ(first.signals.size(), 2u);
  EXPECT_EQ(first.signals[1].kind, "ice");
  EXPECT_TRUE(viewer->hostSignalsReady());
  // The host sends its whole history again. Signals 1 and 2 were delivered before, so just number
  // 3 comes out.
  const HostDocument second = viewer->openHostDocument(
      sealed({{"messages", {hostSignal(1), hostSignal(2, "ice"), hostSignal(3, "brim-offer")}}}),
      kNow + 1);
  ASSERT_EQ(second.signals.size(), 1u);
  EXPECT_EQ(second.signals[0].kind, "brim-offer");

  // A valid document of another session is reported as unrelated and not as an error, and none of
  // its signals are delivered.
  const HostDocument other = viewer->openHostDocument(
      sealed({{"hello", hostHello({{"sessionID", new_session_id()}})}}), kNow);
  EXPECT_FALSE(other.related);
  EXPECT_TRUE(other.signals.empty());
}

TEST_F(MacDocumentTest, RefusesHostDocumentsThatAreNotThisSessionsOwn) {
  const KeyPair stranger = KeyPair::generate();
  // Each entry is a document with one fault and the refusal it must meet. The filler of 599,995
  // characters makes a text of 600,001 with its prefix and padding. An expiry of kNow + 901 lies
  // past the 900-second lifetime, while kNow + 899 is near enough but differs from the kNow + 900
  // in the viewer's own document. In the batch 1, 3, 2 every signal is sound and the order is at
  // fault.
  const std::pair<std::string, const char*> cases[] = {
      {"psm1:" + sealed().substr(5), "Invalid direct viewer document"},
      {"PSM1", "Invalid direct viewer document"},
      {"PSM1:" + std::string(599'995, 'A') + "=", "Invalid direct viewer document"},
      {seal(body(), stranger), "Direct host document signature rejected"},
      {sealed({{"host", false}}), "Invalid direct host role"},
      {sealed({{"version", 2}}), "Invalid direct host role"},
      {sealed({{"expiresAt", kNow}}), "Invalid direct host document"},
      {sealed({{"expiresAt", kNow + 901}}), "Invalid direct host document"},
      {sealed({{"expiresAt", 1.8e9}}), "Invalid direct document expiry"},
      {sealed({{"messages", Json(std::vector<int>(257, 0))}}), "Invalid direct host document"},
      {sealed({{"expiresAt", kNow + 899}}), "Direct host document lifetime changed"},
      {sealed({{"hello", hostHello({{"publicKey", base64_encode(stranger.publicKey)}})}}),
       "Viewer host identity mismatch"},
      {sealed({{"hello", hostHello({{"nonce", ownHello.at("nonce")}})}}),
       "Viewer host identity mismatch"},
      {sealed({{"messages", {hostSignal(1), hostSignal(3), hostSignal(2)}}}),
       "Invalid direct host negotiation batch"},
      {sealed({{"messages", {hostSignal(1, "ping")}}}), "Invalid direct host negotiation batch"},
      {sealed({{"rejection", "assistance_declined"}, {"messages", {hostSignal(1)}}}),
       "Invalid direct host rejection"},
      {sealed({{"rejection", "busy"}}), "Invalid direct host rejection"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_FAILS(viewer->openHostDocument(text, kNow), message);
  }
  // Some refused batches began with a sound signal. None of it may count, so a batch is taken
  // whole or not at all.
  EXPECT_FALSE(viewer->hostSignalsReady());
  // The same rejection that failed next to a signal is accepted when the document has no messages.
  EXPECT_EQ(
      viewer->openHostDocument(sealed({{"rejection", "assistance_declined"}}), kNow).rejection,
      "assistance_declined");
  // After all the refusals a sound document still opens, so none of them left a trace that blocks
  // the session.
  EXPECT_TRUE(viewer->openHostDocument(sealed({{"expiresAt", kNow + 900}}), kNow).related);
}

TEST_F(MacDocumentTest, TheHostMayMoveTheLifetimeOnlyOnceConnected) {
  ASSERT_TRUE(viewer->openHostDocument(sealed(), kNow).related);
  // The new expiry is 800 seconds ahead and so within the 900 allowed. It is refused because it
  // moved before the session was connected.
  EXPECT_FAILS(viewer->openHostDocument(sealed({{"expiresAt", kNow + 1000}}), kNow + 200),
               "Direct host document lifetime changed");
  viewer->markConnected();
  EXPECT_TRUE(viewer->openHostDocument(sealed({{"expiresAt", kNow + 1000}}), kNow + 200).related);
  // An earlier expiry than the last one is accepted too, but it does not lower the stored
  // lifetime.
  EXPECT_TRUE(viewer->openHostDocument(sealed({{"expiresAt", kNow + 950}}), kNow + 200).related);
  // The stored lifetime is the larger one, so the viewer's next document may follow it.
  EXPECT_NO_THROW(viewer->signDocument(Json::array(), kNow + 1000, kNow + 200));
}

TEST_F(MacDocumentTest, ACodeRoomIsNamedInBothDirections) {
  const std::string room(32, 'c');
  auto coded = std::make_shared<ViewerAuthentication>(own, base64_encode(host.publicKey), id,
                                                      "Laptop", Json::object(),
                                                      ViewerAuthentication::Platform::mac, room);
  ViewerMacDocument codedDocument(coded);
  // The room goes into the viewer's own document, where the first test found no such member for a
  // session without one.
  EXPECT_EQ(open(codedDocument.currentDocument(kNow)).at("codeRequestID"), room);
  // Leaving the room out is refused just like naming another one.
  EXPECT_FAILS(coded->openHostDocument(sealed(), kNow), "Mac code room mismatch");
  EXPECT_FAILS(coded->openHostDocument(sealed({{"codeRequestID", std::string(32, 'a')}}), kNow),
               "Mac code room mismatch");
  EXPECT_TRUE(coded->openHostDocument(sealed({{"codeRequestID", room}}), kNow).related);
  // A session reached from the device list has no room to compare.
  EXPECT_TRUE(viewer->openHostDocument(sealed({{"codeRequestID", room}}), kNow).related);
  // The coded session already has an expiry of kNow + 900, and this earlier one is refused.
  EXPECT_FAILS(coded->signDocument(Json::array(), kNow + 10, kNow),
               "Invalid direct viewer lifetime");
  EXPECT_FAILS(coded->signDocument(1, kNow + 900, kNow), "Invalid direct viewer messages");
}

}  // namespace
}  // namespace pelmar
