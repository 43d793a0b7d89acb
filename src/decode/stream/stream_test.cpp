/*
 * Tests the path of a video stream from raw fragments to the decode thread's turns, and the timing
 * and counting beside it. The helpers build records and pictures byte by byte, so that the
 * expected errors and sizes can be worked out by hand. The fixtures keep one queue or one exchange
 * for a whole test, and the steps within a test depend on what the earlier ones left behind. Time
 * is passed in by hand, except where VideoExchange and the worker read the real clock.
 */
#include <cmath>
#include <future>

#include "base/testing.h"
#include "decode/stream/parameter_sets.h"
#include "decode/stream/video_exchange.h"
#include "decode/viewer_video_worker.h"

namespace pelmar {
namespace {

using testing::ElementsAre;

constexpr std::uint64_t kEpoch = 5;
constexpr Milliseconds kNoWait{0};
// HEVC keeps the unit type in bits 1 to 6 of the first byte, so 0x40, 0x42 and 0x44 are types 32,
// 33 and 34: VPS, SPS and PPS.
const Bytes kVps = {0x40, 1, 9};
const Bytes kSps = {0x42, 1, 9};
const Bytes kPps = {0x44, 1, 9};

// Writes the layout that ParameterSets reads: the prefix size, the number of units, then each unit
// behind a 16-bit length. Neither of the first two bytes is checked, so that a test can make a bad
// record.
Bytes sets_record(const std::vector<Bytes>& units, std::uint8_t lengthSize = 4) {
  Bytes record = {lengthSize, static_cast<std::uint8_t>(units.size())};
  for (const Bytes& unit : units) {
    append_big_endian(record, static_cast<std::uint16_t>(unit.size()));
    append(record, unit);
  }
  return record;
}

ReceiverPacket configuration(const Bytes& pps = kPps) {
  return {.kind = RecordType::parameterSets, .payload = sets_record({kVps, kSps, pps})};
}

// The flag says the opposite of the truth, since it is not to be believed.
ReceiverPacket picture(bool key, std::uint32_t bytes = 8) {
  ReceiverPacket packet{.kind = RecordType::picture, .flag = !key};
  // The length leaves out its own four bytes, so the default of 8 gives a unit of 4: two header
  // bytes and two zeros. 0x26 is type 19, an IDR picture, and 0x02 is type 1, which is no key
  // picture.
  append_big_endian(packet.payload, bytes - 4);
  append(packet.payload, key ? Bytes{0x26, 1} : Bytes{0x02, 1});
  packet.payload.resize(bytes);
  return packet;
}

Bytes header(std::uint8_t kind, double timestamp, std::uint32_t length) {
  Bytes bytes = {kind};
  append_big_endian(bytes, std::bit_cast<std::uint64_t>(timestamp));
  // A flag byte other than 0 or 1, to be read as true.
  bytes.push_back(7);
  append_big_endian(bytes, length);
  return bytes;
}

// Starts 100 seconds after the clock's zero, so that a default TimePoint lies well in the past and
// KeyFramePacer does not hold back its first request.
TimePoint at(int milliseconds) { return TimePoint(Seconds(100)) + Milliseconds(milliseconds); }

TEST(VideoPacketFramer, GivesTheSamePacketsWhereverTheStreamIsCut) {
  Bytes stream = header(1, 2.5, 3);
  append(stream, Bytes{4, 5, 6});
  append(stream, header(9, 0, 0));
  // The stream has 14 + 3 + 14 = 31 bytes. The steps run from single bytes to all of it at once,
  // and so cut inside headers, inside the payload and between the records.
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    VideoPacketFramer framer;
    std::vector<ReceiverPacket> packets;
    for (std::size_t offset = 0; offset < stream.size(); offset += step) {
      framer.feed(ByteSpan(stream).subspan(offset, std::min(step, stream.size() - offset)),
                  [&](ReceiverPacket packet) { packets.push_back(std::move(packet)); });
    }
    ASSERT_EQ(packets.size(), 2U);
    EXPECT_THAT(packets[0], testing::FieldsAre(RecordType::picture, 2.5, true, Bytes{4, 5, 6}));
    EXPECT_THAT(packets[1], testing::FieldsAre(RecordType{9}, 0, true, Bytes{}));
  }
}

TEST(VideoPacketFramer, BoundsTheTimeAndTheLength) {
  // Each call has its own framer, so a header whose payload never comes cannot affect the next
  // case.
  const auto feed = [](const Bytes& bytes) { VideoPacketFramer().feed(bytes, [](auto) {}); };
  EXPECT_NO_THROW(feed(header(1, 9e11, 32 << 20)));
  EXPECT_NO_THROW(feed(header(0, 0, 4 << 20)));
  for (const Bytes& bad :
       {header(1, 0, (32 << 20) + 1), header(0, 0, (4 << 20) + 1), header(1, NAN, 1),
        header(1, INFINITY, 1), header(1, -0.5, 1), header(1, 9e11 + 0.5, 1)}) {
    EXPECT_FAILS(feed(bad), "Invalid video packet header");
  }
}

TEST(ParameterSets, RefusesMalformedRecords) {
  const auto resized = [](int change) {
    Bytes record = configuration().payload;
    record.resize(record.size() + change);
    return record;
  };
  // The last unit takes 2 + 3 bytes. Without its last 4 bytes only half of its length is left, and
  // without 1 byte the length of 3 has just two behind it. The count of 2 is too low for HEVC and
  // 9 is over the limit of 8.
  const std::pair<Bytes, const char*> cases[] = {
      {{4}, "Invalid HEVC parameters"},
      {sets_record({kVps, kSps, kPps}, 3), "Invalid HEVC parameters"},
      {sets_record({kSps, kPps}), "Invalid HEVC parameters"},
      {sets_record(std::vector(9, kSps)), "Invalid HEVC parameters"},
      {resized(-4), "Truncated HEVC parameters"},
      {resized(-1), "Invalid HEVC parameter length"},
      {sets_record({kVps, kSps, {0x44}}), "Invalid HEVC parameter length"},
      {sets_record({kVps, kSps, {0x44, 0}}), "Invalid HEVC NAL header"},
      {sets_record({kVps, kSps, {0x4E, 1}}), "Unexpected HEVC parameter NAL"},
      {sets_record({kVps, kSps, kSps}), "Incomplete HEVC parameter set"},
      {resized(1), "Incomplete HEVC parameter set"},
  };
  for (const auto& [record, text] : cases) {
    EXPECT_FAILS((void)ParameterSets(record, VideoCodec::hevc), text);
  }
  // 0xE8 is the PPS header 0x68 with its top bit set, which H.264 requires to be zero.
  EXPECT_FAILS((void)ParameterSets(sets_record({{0x67, 1}, {0xE8, 1}}), VideoCodec::h264),
               "Invalid AVC NAL header");
}

TEST(ParameterSets, GoBeforeTheFirstKeyPictureOnly) {
  const ParameterSets sets(sets_record({{0x67, 1}, {0x68, 2}}, 1), VideoCodec::h264);
  // The record sets one-byte lengths, so the 2 covers the two bytes after it. In H.264 the type is
  // in the low five bits: 0x65 is type 5, an IDR picture, and 0x41 is type 1.
  const Bytes key = {2, 0x65, 3};
  EXPECT_FALSE(decoder_input(Bytes{2, 0x41, 3}, sets, VideoCodec::h264, false));
  EXPECT_THAT(decoder_input(key, sets, VideoCodec::h264, false)->bytes,
              ElementsAre(0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3));
  EXPECT_THAT(decoder_input(key, sets, VideoCodec::h264, true)->bytes,
              ElementsAre(0, 0, 0, 1, 0x65, 3));
}

struct ReceiverQueueTest : testing::Test {
  ReceiverQueueTest() { queue.reset(kEpoch); }
  bool push(ReceiverPacket packet) { return queue.push(kEpoch, std::move(packet), {}); }

  ReceiverQueue queue;
};

TEST_F(ReceiverQueueTest, BeginsAtAKeyPictureAfterEachNewConfiguration) {
  EXPECT_FALSE(push(picture(true)));
  push(configuration());
  EXPECT_FALSE(push(picture(false)));
  // A key picture would be welcome here, so only the foreign epoch can be the reason for the
  // refusal.
  EXPECT_FALSE(queue.push(kEpoch + 1, picture(true), {}));
  EXPECT_TRUE(push(picture(true)));
  // The configuration raised the flag, and the key picture lowered it before it was taken.
  EXPECT_FALSE(queue.takeDiscontinuity());

  const std::uint64_t generation = queue.generation();
  // The same record again begins no generation, so a picture that is not key may still follow.
  push(configuration());
  EXPECT_TRUE(push(picture(false)));
  EXPECT_EQ(queue.pop()->generation, generation);

  push(configuration({0x44, 1, 10}));
  EXPECT_FALSE(push(picture(false)));
  EXPECT_EQ(queue.size(), 0U);
  EXPECT_GT(queue.generation(), generation);
  EXPECT_TRUE(queue.takeDiscontinuity());
}

TEST_F(ReceiverQueueTest, OverflowsByCountAndByBytes) {
  push(configuration());
  for (int count = 0; count < 4; ++count) EXPECT_TRUE(push(picture(count == 0)));
  // The fifth picture flushes the four before it and is refused too, since the new generation
  // waits for a key picture.
  EXPECT_FALSE(push(picture(false)));
  EXPECT_EQ(queue.size(), 0U);

  push(picture(true, 16 << 20));
  // The pop has to give back its 16 MiB, or the second of the next two pictures would overflow.
  // Those two fill the 32 MiB exactly, which is allowed. The small key picture then goes over,
  // flushes both and stays alone.
  queue.pop();
  push(picture(false, 16 << 20));
  EXPECT_TRUE(push(picture(false, 16 << 20)));
  EXPECT_TRUE(push(picture(true)));
  EXPECT_EQ(queue.size(), 1U);
}

TEST_F(ReceiverQueueTest, RefusesWhatIsMalformed) {
  push(configuration());
  EXPECT_FAILS(push({.kind = RecordType{2}}), "Unexpected decoder packet kind");
  // The payload is empty as well, but the timestamp is checked first.
  EXPECT_FAILS(push({.kind = RecordType::picture, .timestamp = -1}),
               "Invalid queued video timestamp");
  EXPECT_FAILS(queue.reset(0), "Missing receiver connection epoch");
}

TEST(ViewerRateWindow, ReportsWholeSeconds) {
  ViewerRateWindow window(at(0));
  window.countReceived(500'000, 0);
  window.countReceived(500'000, 3);
  window.countDecoded();
  window.countDecodeTime(Milliseconds(-5), Milliseconds(4));
  window.countDecodeTime(Seconds(90), Milliseconds(2));
  EXPECT_FALSE(window.sample(at(999)).valid);
  // Over two seconds, two pictures received give 1, one decoded gives 0.5 and 1'000'000 bytes give
  // 4 megabits a second. The 30'000 is the mean of 0 and 60'000 ms, as when the negative wait is
  // held at zero and the one of 90 s at a minute.
  const auto expected = testing::FieldsAre(true, 1, 0.5, 0, 4, 30'000, 3, 3U);
  EXPECT_THAT(window.sample(at(2000)), expected);
  EXPECT_THAT(window.sample(at(2999)), expected);
  EXPECT_THAT(window.sample(at(3000)), testing::FieldsAre(true, 0, 0, 0, 0, 0, 0, 0U));
  // A time before the last sample gives no valid rates.
  EXPECT_FALSE(window.sample(at(2999)).valid);
}

TEST(KeyFramePacer, AsksEachSecondAndSoonerAfterABreak) {
  KeyFramePacer pacer(at(0));
  EXPECT_FALSE(pacer.shouldRequest({.discontinuity = true}, at(0)));
  EXPECT_TRUE(pacer.shouldRequest({true}, at(0)));
  // The second `true` is the discontinuity, which shortens the interval from 1000 ms to 250 ms.
  EXPECT_FALSE(pacer.shouldRequest({true, true}, at(249)));
  EXPECT_TRUE(pacer.shouldRequest({true, true}, at(250)));
  EXPECT_FALSE(pacer.shouldRequest({true}, at(1249)));
  EXPECT_TRUE(pacer.shouldRequest({true}, at(1250)));
  // The last request was at 1250, so at 3499 only the 500 ms since the decoded frame hold the
  // pacer back.
  pacer.recordDecodedFrame(at(3000));
  EXPECT_FALSE(pacer.shouldRequest({.staleCheck = true}, at(3499)));
  EXPECT_TRUE(pacer.shouldRequest({.staleCheck = true}, at(3500)));
}

struct VideoExchangeTest : testing::Test {
  VideoTurn turn() {
    VideoTurn next = exchange.awaitTurn(seen, VideoCodec::hevc, kNoWait).value();
    // Kept for the next turn, as the decode thread would do, so that a generation counts as new
    // only once.
    seen = next.generations;
    return next;
  }

  VideoExchange exchange{kEpoch, {640, 480}};
  Generations seen;
};

TEST_F(VideoExchangeTest, WorkThatWasOvertakenDoesNotCount) {
  exchange.submit(kEpoch, configuration());
  turn();
  const ViewerPlacement placement{.width = 1, .generation = seen.queue};
  exchange.recordPresentation(seen, placement, true);
  // An equal viewport changes nothing, so the placement stays. The next one differs in height,
  // which makes `seen` out of date.
  exchange.setViewport({{640, 480}});
  EXPECT_TRUE(exchange.statistics().presented);

  exchange.setViewport({{640, 400}});
  exchange.recordPresentation(seen, placement, true);
  EXPECT_FALSE(exchange.statistics().presented);

  EXPECT_EQ(exchange.restart(kEpoch + 1), 0U);
  // The count starts at 1 for the stream as constructed, so the first restart is number 2.
  EXPECT_EQ(exchange.restart(kEpoch), 2U);
  exchange.recordDecodedFrame(seen.queue, {2, 2});
  EXPECT_EQ(exchange.statistics().decodedFrames, 0U);

  // Drawing the old stream's picture again is no presentation of the new one.
  EXPECT_TRUE(turn().resetPresentation);
  // `seen` is current by now, but the placement still carries the old queue generation, so the
  // count stays at 1.
  exchange.recordPresentation(seen, placement, false);
  EXPECT_EQ(exchange.statistics().presentedFrames, 1U);
}

TEST_F(VideoExchangeTest, OnlyAnIdleTurnChecksForAStalePicture) {
  exchange.submit(kEpoch, configuration());
  turn();
  exchange.submit(kEpoch, picture(true));
  exchange.invalidate(true);
  // This turn carries the picture, and it uses up the request all the same. The next check has to
  // be asked for again.
  EXPECT_FALSE(turn().keyFrame.staleCheck);
  exchange.invalidate(true);
  // A plain redraw must not withdraw the check that was asked for just before.
  exchange.invalidate(false);
  EXPECT_TRUE(turn().keyFrame.staleCheck);
  EXPECT_FALSE(turn().redraw);
}

TEST_F(VideoExchangeTest, CountsFlushedAndRefusedPicturesAsDropped) {
  exchange.submit(kEpoch, picture(true));
  exchange.submit(kEpoch, configuration());
  for (int count = 0; count < 5; ++count) exchange.submit(kEpoch, picture(count == 0));
  ViewerVideoRates rates;
  while (!(rates = exchange.statistics().rates).valid) Sleep(20);
  // One came before the configuration, four were flushed by the fifth, and the fifth was refused:
  // 1 + 4 + 1 = 6.
  EXPECT_EQ(rates.droppedFrames, 6U);
}

TEST_F(VideoExchangeTest, KeepsTheFirstFailureAndStaysShut) {
  exchange.feed(kEpoch, header(1, 0, 2 << 20));
  // Exactly 1 MiB is within the bound and leaves the 2 MiB record incomplete. One byte more in the
  // next fragment is the failure.
  exchange.feed(kEpoch, Bytes(1 << 20));
  EXPECT_FALSE(exchange.statistics().failed);
  exchange.feed(kEpoch, Bytes((1 << 20) + 1));
  exchange.fail("Later");
  EXPECT_FAILS(turn(), "Viewer channel fragment exceeds bound");
  EXPECT_EQ(exchange.restart(kEpoch), 0U);
  exchange.stop();
  EXPECT_FALSE(exchange.failureToReport());
}

TEST_F(VideoExchangeTest, AViewportOutOfRangeIsTheCallersError) {
  for (const Viewport& bad : {Viewport{{16'385, 1}}, Viewport{{8192, 4097}}, Viewport{{}, {0.5}},
                              Viewport{{}, {9}}, Viewport{{}, {NAN}}, Viewport{{}, {1, NAN}}}) {
    EXPECT_FAILS(exchange.setViewport(bad), "Invalid viewer viewport");
  }
  // The check throws straight to the caller and does not go through recordFailure, so the stream
  // goes on.
  EXPECT_FALSE(exchange.statistics().failed);
}

TEST(ViewerVideoWorker, NeedsAWindowOfAPossibleSize) {
  EXPECT_FAILS(ViewerVideoWorker({.epoch = kEpoch}), "Invalid viewer worker window");
  EXPECT_FAILS(ViewerVideoWorker({kEpoch, {}, GetDesktopWindow(), {16'385, 0}}),
               "Invalid viewer worker window");
}

TEST(ViewerVideoWorker, MayBeDestroyedByItsFailureCallback) {
  const auto failure = std::make_shared<std::promise<std::string>>();
  std::promise<void> submitted;
  std::unique_ptr<ViewerVideoWorker> worker;
  const auto failed = [&worker, failure, done = submitted.get_future().share()](std::string text) {
    // Waits until `worker` is assigned and submit has returned, since the next line destroys the
    // object that both of them use.
    done.wait();
    worker.reset();
    failure->set_value(text);
  };
  worker = std::make_unique<ViewerVideoWorker>(
      ViewerVideoWorker::Options{.epoch = kEpoch, .window = GetDesktopWindow(), .failed = failed});
  worker->submit(kEpoch, {.kind = RecordType{2}});
  submitted.set_value();
  EXPECT_EQ(failure->get_future().get(), "Unexpected decoder packet kind");
}

}  // namespace
}  // namespace pelmar
