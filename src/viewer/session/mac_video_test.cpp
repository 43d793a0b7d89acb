/*
 * Tests the viewer's end of a Mac host's video route against a channel faked with lists. The
 * fixture builds offers bound to the key of its own ViewerMacVideo, keeps the records the route
 * sends, and can close the channel so that sends fail. Incoming messages are the route identity
 * followed by record bytes, and what the route lets through lands in the packet and control lists.
 * Tests that need an open route start with admit(), since an offer must be taken and an admission
 * record sent before video is accepted or controls go out. Times are passed in as values, so no
 * test has to wait.
 */
#include "viewer/session/mac_video.h"

#include <bit>

#include "base/encoding.h"
#include "base/session_id.h"
#include "base/testing.h"

namespace pelmar {
namespace {

class MacVideoTest : public testing::Test {
 protected:
  // A valid offer for this fixture's route, with `changes` laid over it. The fingerprint and id
  // come from the fixture, so calling this twice without changes gives equal offers.
  Json offer(const Json& changes = Json::object()) const {
    Json value = {{"transport", "webRTC"},
                  {"directOnly", true},
                  {"port", 1},
                  {"addresses", Json::array()},
                  {"serverFingerprint", video.fingerprint()},
                  {"trackID", "screen"},
                  {"id", id},
                  {"deliveryFeedback", true}};
    value.update(changes);
    // A change whose value is of the discarded kind removes its field, so a test can leave a field
    // out altogether; null would keep the field in the offer.
    for (auto it = value.begin(); it != value.end();) {
      it = it->is_discarded() ? value.erase(it) : std::next(it);
    }
    return value;
  }

  // While `open` is false the sender reports failure and keeps nothing, as a full channel would.
  // Otherwise it copies the record, because the span is only borrowed for the call.
  ViewerMacVideo::Sender sender() {
    return [this](ByteSpan record) {
      if (!open) return false;
      sent.emplace_back(record.begin(), record.end());
      return true;
    };
  }

  // Clears `sent` at the end, so that tests count records from zero without the admission record.
  // A failed ASSERT here only leaves this helper; the calling test goes on.
  void admit() {
    ASSERT_TRUE(video.acceptOffer(offer()));
    video.admit(sender());
    ASSERT_TRUE(video.admitted());
    sent.clear();
  }

  // Delivers `stream` as one binary message behind an identity. An empty `identity` stands for the
  // route's own, so a test that wants a foreign one has to name it.
  void receive(const Bytes& stream, std::string_view identity = {}) {
    // The begin and the end come from separate calls, which works because identity() returns a
    // reference to one string and not a fresh copy.
    Bytes message(bytes_of(identity.empty() ? video.identity() : identity).begin(),
                  bytes_of(identity.empty() ? video.identity() : identity).end());
    append(message, stream);
    video.receive(
        message, true, sender(), [this](ReceiverPacket p) { packets.push_back(p); },
        [this](const Json& c) { controls.push_back(c); });
  }

  ViewerMacVideo video{{}, false};
  const std::string id = new_session_id();
  bool open = true;
  std::vector<Bytes> sent;
  std::vector<ReceiverPacket> packets;
  std::vector<Json> controls;
};

// Takes `left` by value, so a chain of records joins into one stream and leaves its operands as
// they were.
Bytes operator+(Bytes left, const Bytes& right) {
  append(left, right);
  return left;
}

std::string lower_case_copy(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::uint8_t kind_of(const Bytes& record) { return record.at(0); }
// The timestamp is the bit pattern of a double in big-endian order, in bytes 1 to 8, right after
// the kind.
double timestamp_of(const Bytes& record) {
  return std::bit_cast<double>(read_big_endian<std::uint64_t>(record, 1));
}

TEST_F(MacVideoTest, TheKeyIsAP256SubjectPublicKeyInfoAndNamesTheRoute) {
  // 91 bytes is the DER size of a P-256 key with an uncompressed point: 26 bytes of header and 65
  // of point.
  EXPECT_EQ(base64_decode(video.spki()).size(), 91u);
  EXPECT_EQ(video.fingerprint(), base64_encode(sha256(base64_decode(video.spki()))));
  // A second object has another fingerprint, so the key belongs to the object and an offer made
  // for one route does not fit another.
  EXPECT_NE(ViewerMacVideo({}, false).fingerprint(), video.fingerprint());
  // 1600 and 12,000,000 lie within the ranges but are not in the lists of values: a quality is
  // matched by value and not by bounds.
  EXPECT_FAILS(ViewerMacVideo({.longEdge = 1600}, false), "Unsupported initial Mac quality");
  EXPECT_FAILS(ViewerMacVideo({.bitrate = 12'000'000}, false), "Unsupported initial Mac quality");
}

TEST_F(MacVideoTest, RefusesOffersThatAreNotBoundToThisRoute) {
  const Json discard = Json(Json::value_t::discarded);
  // Each case changes one field of an otherwise valid offer, so the message shows which check
  // refused it. "h264" is refused because this route was built without preferH264.
  const std::pair<Json, const char*> cases[] = {
      {{{"serverFingerprint", ViewerMacVideo({}, false).fingerprint()}},
       "Mac video offer binding rejected"},
      {{{"directOnly", false}}, "Mac video offer binding rejected"},
      {{{"relayID", "r1"}}, "Mac video offer binding rejected"},
      {{{"port", 2}}, "Mac video offer binding rejected"},
      {{{"addresses", {"192.0.2.1"}}}, "Mac video offer binding rejected"},
      {{{"transport", "tcp"}}, "Mac video offer binding rejected"},
      {{{"tcpCandidates", {"x"}}}, "Unexpected Mac RTC address candidates"},
      {{{"trackID", std::string(101, 't')}}, "Invalid Mac video track"},
      {{{"trackID", ""}}, "Invalid Mac video track"},
      {{{"deliveryFeedback", 1}}, "Invalid Mac feedback negotiation"},
      {{{"codec", "h264"}}, "Unsupported Mac video codec"},
      {{{"codec", "vp8"}}, "Unsupported Mac video codec"},
      {{{"id", "not-an-id"}}, "Invalid viewer session identifier"},
  };
  for (const auto& [changes, message] : cases) {
    SCOPED_TRACE(changes.dump());
    EXPECT_FAILS(video.acceptOffer(offer(changes)), message);
  }
  // A missing fingerprint has to fail too, but with no particular message.
  EXPECT_ANY_THROW(video.acceptOffer(offer({{"serverFingerprint", discard}})));
  // After all those refusals the route must still be without an offer: a refused one leaves
  // nothing behind.
  EXPECT_TRUE(video.streamDescription().is_null());
  EXPECT_TRUE(video.identity().empty());
  // Null counts as absent for these two fields, while a value in either was refused above.
  EXPECT_TRUE(video.acceptOffer(offer({{"tcpCandidates", nullptr}, {"relayID", nullptr}})));
}

TEST_F(MacVideoTest, AnOfferIsTakenOncePerEpoch) {
  EXPECT_TRUE(video.acceptOffer(offer()));
  // The identity is in lower case, while the description below repeats the id as the offer spelled
  // it.
  EXPECT_EQ(video.identity(), lower_case_copy(id));
  EXPECT_EQ(video.streamDescription(), (Json{{"version", 1},
                                             {"codec", "hevc"},
                                             {"transport", "webRTC"},
                                             {"presentation", "pacedBacklog"},
                                             {"id", id},
                                             {"trackID", "screen"},
                                             {"fps", 60}}));
  // An equal offer is a harmless repeat, but a changed one under the same id is refused. Only a
  // new id may bring a change.
  EXPECT_FALSE(video.acceptOffer(offer()));
  EXPECT_FAILS(video.acceptOffer(offer({{"trackID", "other"}})),
               "Mac video offer changed without an epoch");
  video.admit(sender());
  EXPECT_TRUE(video.admitted());
  // A new id starts over: the earlier admission no longer counts, and a new admission record is
  // due.
  EXPECT_TRUE(video.acceptOffer(offer({{"id", new_session_id()}})));
  EXPECT_FALSE(video.admitted());

  // With preferH264 the same codec that was refused before is accepted, and the quality settings
  // ask for it by name.
  ViewerMacVideo h264({}, true);
  Json h264Offer = offer({{"codec", "h264"}, {"serverFingerprint", h264.fingerprint()}});
  EXPECT_TRUE(h264.acceptOffer(h264Offer));
  EXPECT_EQ(h264.streamDescription().at("codec"), "h264");
  EXPECT_EQ(h264.qualitySettings().at("preferredVideoCodec"), "h264");
}

TEST_F(MacVideoTest, QualityChangesKeepEverythingButTheThreeValues) {
  const Json settings = video.qualitySettings();
  EXPECT_EQ(settings, (Json{{"longEdge", 1920},
                            {"fps", 60},
                            {"bitrate", 20'000'000},
                            {"brimMode", true},
                            {"brimClientFingerprint", video.fingerprint()},
                            {"brimTransport", "webRTC"},
                            {"userTuned", true},
                            {"stutterTest", 5}}));
  // Starts from the current settings, so each message differs from an acceptable one only in the
  // fields named.
  const auto message = [&](const Json& changes) {
    Json changed = settings;
    changed.update(changes);
    return Json{{"qualitySettings", {{"_0", changed}}}};
  };
  const Json wanted = message({{"longEdge", 2560}, {"fps", 60}, {"bitrate", 20'000'000}});
  EXPECT_TRUE(video.validQuality(wanted));
  // Besides unlisted values, this covers an added field, a changed fixed field, a codec preference
  // this route did not state, a float where an integer belongs, an edge of 2^32 + 1280, a missing
  // "_0" level and a wrong outer name.
  for (const Json& refused :
       {message({{"longEdge", 1440}}), message({{"fps", 45}}), message({{"bitrate", 12'000'000}}),
        message({{"extra", 1}}), message({{"brimClientFingerprint", "AAAA"}}),
        message({{"preferredVideoCodec", "h264"}}), message({{"fps", 60.0}}),
        message({{"longEdge", 4'294'968'576}}), Json{{"qualitySettings", settings}},
        Json{{"quality", {{"_0", settings}}}}}) {
    SCOPED_TRACE(refused.dump());
    EXPECT_FALSE(video.validQuality(refused));
  }
  video.takeQuality(wanted);
  EXPECT_EQ(video.quality(), (MacQuality{2560, 60, 20'000'000}));
  EXPECT_EQ(video.qualitySettings().at("longEdge"), 2560);
}

TEST(MacQualityValues, AreMatchedAsJsonNumbersWithoutNarrowing) {
  // Signed, unsigned and floating forms of a listed value all match here, although validQuality
  // refuses an fps of 60.0.
  for (const Json& value : {Json(1280), Json(4096u), Json(1280.0)}) {
    EXPECT_TRUE(json_equals_any(value, kMacLongEdges)) << value;
  }
  // 2^32 + 1280 would pass as 1280 once cut to 32 bits.
  for (const Json& value : {Json(4'294'968'576), Json(1440), Json(1280.5), Json("1280"), Json()}) {
    EXPECT_FALSE(json_equals_any(value, kMacLongEdges)) << value;
  }
}

TEST_F(MacVideoTest, RecordsHaveTheStatedLayoutAndBounds) {
  // The header takes 14 bytes: kind at 0, timestamp at 1, a zero byte at 9 and the payload length
  // at 10. With the two bytes of "{}" that makes 16. 1.5 is exact in binary, so it can be compared
  // with ==.
  const Bytes record = mac_record(250, bytes_of("{}"), 1.5);
  EXPECT_EQ(record.size(), 16u);
  EXPECT_EQ(kind_of(record), 250);
  EXPECT_EQ(timestamp_of(record), 1.5);
  EXPECT_EQ(record[9], 0);
  EXPECT_EQ(read_big_endian<std::uint32_t>(record, 10), 2u);
  // 32,768 payload bytes plus 14 of header make 32,782; one more payload byte is refused.
  EXPECT_EQ(mac_record(1, Bytes(32768), 0).size(), 32782u);
  EXPECT_FAILS(mac_record(1, Bytes(32769), 0), "Invalid outbound Mac video control");
  EXPECT_FAILS(mac_record(1, {}, -1), "Invalid outbound Mac video control");
  EXPECT_FAILS(mac_record(1, {}, std::nan("")), "Invalid outbound Mac video control");
}

TEST_F(MacVideoTest, ControlsGoOutOnlyOnceAdmittedAndWithinBounds) {
  EXPECT_FALSE(video.sendControl({{"a", 1}}, sender()));
  admit();
  EXPECT_TRUE(video.sendControl({{"a", 1}}, sender()));
  // The JSON around the text takes 8 bytes, so 32,760 characters give a payload of exactly 32,768.
  // The 32,761 below are one too many and make sendControl return false instead of throwing.
  EXPECT_TRUE(video.sendControl({{"a", std::string(32760, 'x')}}, sender()));
  sent.pop_back();
  // A control is an object with one member, so two are refused before anything is sent.
  EXPECT_FALSE(video.sendControl({{"a", 1}, {"b", 2}}, sender()));
  EXPECT_FALSE(video.sendControl({{"a", std::string(32761, 'x')}}, sender()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kind_of(sent[0]), kMacControl);
  EXPECT_EQ(text_of(ByteSpan(sent[0]).subspan(14)), R"({"a":1})");
}

TEST_F(MacVideoTest, AdmissionWaitsForAnOfferAndASend) {
  video.admit(sender());
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(video.acceptOffer(offer()));
  // A failed send must leave the route unadmitted, so that a later admit() tries again. Once it
  // has succeeded, a further call sends nothing.
  open = false;
  video.admit(sender());
  EXPECT_FALSE(video.admitted());
  open = true;
  video.admit(sender());
  video.admit(sender());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], mac_record(kMacAdmission, {}, 0));
}

TEST_F(MacVideoTest, TheRouteDropsOtherEpochsAndRefusesShortOrEarlyVideo) {
  receive(mac_record(1, Bytes(5), 0), "x");  // no offer yet: dropped
  ASSERT_TRUE(video.acceptOffer(offer()));
  // Video with the right identity before admission is an error, while a foreign identity is
  // dropped in silence, as the messages around it show.
  EXPECT_FAILS(receive(mac_record(1, Bytes(5), 0)), "Mac video arrived before admission");
  video.admit(sender());
  receive(mac_record(1, Bytes(5), 0), lower_case_copy(new_session_id()));
  EXPECT_TRUE(packets.empty());
  // An identity with no bytes behind it is refused, as is a message that did not come as binary.
  EXPECT_FAILS(receive({}), "Invalid viewer video fragment");
  const Bytes identity(bytes_of(video.identity()).begin(), bytes_of(video.identity()).end());
  EXPECT_FAILS(video.receive(identity + Bytes{1}, false, sender(), {}, {}),
               "Invalid viewer video fragment");
  // 16,384 - 36 = 16,348 bytes may follow the identity; this sends 16,349.
  EXPECT_FAILS(receive(Bytes(16384 - 35)), "Invalid viewer video fragment");
}

TEST_F(MacVideoTest, ARecordSplitAcrossMessagesIsReassembledAndAcknowledged) {
  admit();
  // The records take 114 and 214 bytes with their headers, 328 in all. Cut every 33 bytes they
  // make ten messages, and the fourth holds the end of one record and the start of the next.
  const Bytes stream = mac_record(1, Bytes(100, 7), 2.0) + mac_record(1, Bytes(200, 8), 3.0);
  for (std::size_t at = 0; at < stream.size(); at += 33) {
    receive(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 33)));
  }
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].payload, Bytes(200, 8));
  EXPECT_EQ(packets[1].timestamp, 3.0);

  const TimePoint now{Seconds(100)};
  video.tick(now, sender());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(kind_of(sent[0]), kMacDeliveryAck);
  // The acknowledgement carries a running total of record bytes, headers included and identities
  // not. The next record adds 10 + 14, which makes 352.
  EXPECT_EQ(read_big_endian<std::uint64_t>(sent[0], 14), 328u);
  receive(mac_record(1, Bytes(10), 4.0));
  // One millisecond short of the 250 ms interval nothing goes out, though new bytes are waiting to
  // be acknowledged.
  video.tick(now + Milliseconds(249), sender());
  EXPECT_EQ(sent.size(), 1u);
  video.tick(now + Milliseconds(250), sender());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(read_big_endian<std::uint64_t>(sent[1], 14), 352u);
  // However much time has passed, no acknowledgement is due without new bytes.
  video.tick(now + Seconds(5), sender());
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(MacVideoTest, HeartbeatsAreEchoedAndRetriedOnTheNextTick) {
  admit();
  receive(mac_record(kMacHeartbeatRequest, {}, 42.25));
  ASSERT_EQ(sent.size(), 1u);
  // The answer returns the timestamp of the request, not a time of the viewer's own.
  EXPECT_EQ(sent[0], mac_record(kMacHeartbeatAnswer, {}, 42.25));
  open = false;
  receive(mac_record(kMacHeartbeatRequest, {}, 43.5));
  open = true;
  // The answer that failed goes out here exactly once. No acknowledgement joins it, so heartbeat
  // records do not count as delivered bytes.
  video.tick(TimePoint{Seconds(1)}, sender());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], mac_record(kMacHeartbeatAnswer, {}, 43.5));
  video.tick(TimePoint{Seconds(2)}, sender());
  EXPECT_EQ(sent.size(), 2u);
  // These kinds are taken without an answer and reach neither sink. 2048 bytes is the largest
  // report allowed; 2049 is refused in the next test.
  receive(mac_record(kMacHeartbeatAnswer, {}, 1) + mac_record(kMacHeartbeat, {}, 1) +
          mac_record(kMacConfigurationReport, Bytes(2048), 1));
  EXPECT_TRUE(packets.empty() && controls.empty());
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(MacVideoTest, RefusesBadRecords) {
  const std::pair<Bytes, const char*> cases[] = {
      {mac_record(kMacHeartbeatRequest, Bytes(1), 0), "Invalid Mac video heartbeat"},
      {mac_record(kMacHeartbeat, Bytes(1), 0), "Invalid Mac video heartbeat"},
      {mac_record(kMacPicture, {}, 0), "Invalid Mac received byte count"},
      {mac_record(kMacConfigurationReport, Bytes(2049), 0),
       "Mac configuration report exceeds bound"},
      {mac_record(kMacControl, bytes_of(R"({"a":1,"b":2})"), 0), "Invalid Mac control envelope"},
      {mac_record(kMacControl, bytes_of("[1]"), 0), "Invalid Mac control envelope"},
      {mac_record(kMacAdmission, {}, 0), "Unexpected Mac video packet kind"},
  };
  for (const auto& [record, message] : cases) {
    SCOPED_TRACE(message);
    // A new object for each case keeps one refusal from affecting the next. It has its own key, so
    // the offer must carry its fingerprint and not the fixture's.
    ViewerMacVideo fresh({}, false);
    ASSERT_TRUE(fresh.acceptOffer(offer({{"serverFingerprint", fresh.fingerprint()}})));
    fresh.admit(sender());
    Bytes route(bytes_of(fresh.identity()).begin(), bytes_of(fresh.identity()).end());
    append(route, record);
    // The sinks can be empty because the record has to be refused before either is called.
    EXPECT_FAILS(fresh.receive(route, true, sender(), {}, {}), message);
  }
  ViewerMacVideo fresh({}, false);
  ASSERT_TRUE(fresh.acceptOffer(offer({{"serverFingerprint", fresh.fingerprint()}})));
  fresh.admit(sender());
  Bytes route(bytes_of(fresh.identity()).begin(), bytes_of(fresh.identity()).end());
  EXPECT_ANY_THROW(
      fresh.receive(route + mac_record(kMacParameterSets, Bytes(4), 0), true, sender(), {}, {}));
}

TEST_F(MacVideoTest, ControlsFromTheMacReachTheSink) {
  admit();
  receive(mac_record(kMacControl, bytes_of(R"({"locked":{"_0":true}})"), 0));
  ASSERT_EQ(controls.size(), 1u);
  // The sink gets the whole object, with its one outer member still around the value.
  EXPECT_EQ(controls[0], (Json{{"locked", {{"_0", true}}}}));
}

TEST_F(MacVideoTest, KeyframeRequestsAreForTheRouteAndAtMostOnceIn250Ms) {
  admit();
  const TimePoint now{Seconds(10)};
  // A request for another stream is ignored and does not start the interval: the one for this
  // route goes out at the same instant.
  video.requestKeyframe(new_session_id(), now, sender());
  EXPECT_TRUE(sent.empty());
  video.requestKeyframe(id, now, sender());
  video.requestKeyframe(id, now + Milliseconds(100), sender());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], mac_record(kMacKeyframeRequest, {}, 0));
  // Exactly 250 ms after the last request is late enough, and the lower-case identity serves as
  // well as the id in the offer's spelling.
  video.requestKeyframe(video.identity(), now + Milliseconds(250), sender());
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace pelmar
