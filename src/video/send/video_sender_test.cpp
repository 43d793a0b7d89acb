/*
 * Drives a whole VideoSender through its public methods, with a host, an encoder and a link that
 * only record what reaches them. Time is a plain field that the tests advance, and nothing posted
 * runs until a test says so, which makes each step repeatable. A typical test encodes a unit, runs
 * the posted tasks so that the sender takes it, moves the clock, and pumps or reports. It then
 * reads the link's messages, the encoder's bitrates or the last statistics sample. Both channels
 * of the host are the same link, so one list shows the traffic of whichever path is under test.
 */
#include "video/send/video_sender.h"

#include <format>

#include "base/bytes.h"
#include "base/testing.h"
#include "video/send/test_link.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Well after the default time point, which the sender's own time fields hold before they are set,
// so a deadline that was never set lies in the past.
constexpr TimePoint kStart{1000s};

// A live session that shows its screen, and keeps what is posted to it without running it.
struct ShowingHost final : ScreenHost {
  TimePoint now() const override { return clock; }
  ScreenFlags flags() const override { return {.screenEnabled = true, .videoReady = true}; }
  std::uint64_t streamGeneration() const override { return 1; }
  // Delayed tasks are thrown away, so no tick fires by itself and a test has to call pumpVideo.
  // That also makes `posted` a count of immediate tasks only, which the tests read as units handed
  // over from the encoder.
  void post(std::function<void()> task, Microseconds delay) override {
    if (delay != Microseconds::zero()) return;
    ++posted;
    tasks.push_back(std::move(task));
  }
  void runPosted() {
    // The list is swapped out first. A task that posts another adds to the new list, which neither
    // disturbs this loop nor runs before the next call.
    for (auto waiting = std::exchange(tasks, {}); auto& task : waiting) task();
  }
  void screenFailed(const std::string& text) override { failures.push_back(text); }
  std::string epoch() const override { return {}; }
  std::string trackID() const override { return {}; }
  bool announced() const override { return true; }
  bool isLive() const override { return true; }
  bool isReady() const override { return true; }
  std::optional<TimePoint> connectedAt() const override { return kStart; }
  bool signalingStable() const override { return true; }
  bool onOwnDesktop() const override { return true; }
  bool agentAvailable() const override { return false; }
  bool controlAllowed() const override { return true; }
  bool viewerInactive() const override { return false; }
  DataLink* videoChannel() const override { return &channel; }
  DataLink* s2Channel() const override { return &channel; }
  void requestSelectedRoute(std::function<void(std::string)>) override {}
  void sendControl(std::string_view, Json) override {}
  void sendControlIfIdle(std::string_view, Json) override {}
  bool controlIdle() const override { return true; }
  void sendFileStatus() override {}
  void resendFileStatus() override {}
  void sendDisplayConfiguration(const Json&, std::string_view, bool) override {}
  void renewStreamIdentity() override {}
  void suspendInput() override {}
  void setScreenPaused(bool) override {}
  void stopScreenStream(bool, bool) override {}
  void enableScreen() override {}
  void markScreenStopped() override {}
  void endSession(const std::string& reason) override { failures.push_back(reason); }

  TimePoint clock = kStart;
  int posted = 0;
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> failures;
  // Mutable because the const channel getters hand out a pointer through which the sender writes.
  mutable TestLink channel;
};

// Takes each request without encoding anything. Units come from Sending::encode instead.
struct QuietEncoder final : PelmarStreamEncoder {
  void start(const StreamParameters&) override {}
  void submit(const webrtc::VideoFrame&) override {}
  bool requestKeyFrame() override { return true; }
  bool setBitrate(std::uint32_t bitrate) override {
    // A refused bitrate is not recorded, so the list holds just the rates that the encoder
    // accepted, in order.
    if (acceptsBitrates) bitrates.push_back(bitrate);
    return acceptsBitrates;
  }
  void setSuspended(bool held) override { suspended = held; }
  void setInputGate(InputGate) override {}
  void reset(bool) override {}
  void stop() override {}

  bool acceptsBitrates = true;
  bool suspended = false;
  std::vector<std::uint32_t> bitrates;
};

struct Stream final : VideoSender::Producer {
  PelmarStreamEncoder* encoder() const override { return &quiet; }
  PixelSize encodeSize() const override { return {1920, 1080}; }
  void setCaptureRate(int) override {}

  mutable QuietEncoder quiet;
};

// Sets up one sender on the given path, with a stream already begun. The adaptive terms go with
// the realtime path alone.
struct Sending {
  explicit Sending(SendPath path)
      : terms{.streamVideo = true, .sendPath = path, .adaptive = path == SendPath::realtime} {
    // The settings are filled in before beginStream, which starts from them. The sender keeps a
    // reference to this config, so a test that changes it later changes what the sender sees.
    config.settings = {.longEdge = 1920, .fps = 60, .bitrate = 15'000'000};
    sender.beginStream(/*keepAutomaticRate=*/false);
  }
  // Capture and output carry the present time, so a unit has no age until the test moves the
  // clock.
  void encode(std::size_t size, bool key) {
    sender.handleEncodedUnit({.records = RecordBytes(size, 7),
                              .key = key,
                              .capturedAt = host.clock,
                              .outputAt = host.clock});
  }
  // Each report arrives 200 ms after the clock's last position, which tests that measure an
  // interval have to count in. The text in `probes` is pasted into the JSON object and must begin
  // with a comma.
  void report(std::uint64_t serial, const std::string& probes = {}) {
    host.clock += 200ms;
    sender.handleRealtimeFeedback(bytes_of(R"({"id":")" + sender.offerID() +
                                           R"(","version":1,"serial":)" + std::to_string(serial) +
                                           R"(,"loss":0,"waiting":false)" + probes + "}"));
  }

  // The order of these members matters: the sender is built last from references to the others,
  // and is destroyed before them.
  ScreenTerms terms;
  VideoConfig config;
  ShowingHost host;
  Stream stream;
  VideoSender sender{terms, config, host, stream};
};

TEST(VideoSender, DropsAUnitTooLargeToFrameOnlyOnTheRealtimePathAndThenWaitsForAKey) {
  // This is 4 MiB, the largest size that the realtime path still admits; one byte more is refused.
  constexpr std::size_t kLargest = 4'194'304;
  const struct {
    SendPath path;
    std::size_t size;
    bool admitted;
  } cases[] = {
      {SendPath::realtime, kLargest, true},
      {SendPath::realtime, kLargest + 1, false},
      {SendPath::reliable, kLargest + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Sending sending(c.path);
    sending.encode(c.size, /*key=*/true);
    EXPECT_EQ(sending.host.posted, c.admitted ? 1 : 0);
    sending.encode(10, /*key=*/false);
    // The small delta tells the two outcomes apart. After an admitted key it is posted as the
    // second unit; after a refused key it is refused as well, and the count stays at 0.
    EXPECT_EQ(sending.host.posted, c.admitted ? 2 : 0);
    EXPECT_THAT(sending.host.failures, testing::IsEmpty());
  }
}

// A stream begins with its own counts: what an earlier one had refused is no loss of the new one.
TEST(VideoSender, ANewRealtimeStreamDoesNotInheritTheRefusalsOfTheLastOne) {
  Sending sending(SendPath::realtime);
  // No key unit came first, so all forty are refused, and each refusal would count as a drop in
  // realtimeCounts().
  for (int unit = 0; unit < 40; ++unit) sending.encode(1000, /*key=*/false);
  EXPECT_EQ(sending.host.posted, 0) << "refused until a key unit";
  sending.host.clock += 1s;
  sending.sender.beginStream(/*keepAutomaticRate=*/false);
  const int started = sending.sender.adaptiveBitrate();
  sending.report(1);
  // The report itself carries no loss, so a lower rate here could only come from counts left over
  // from the first stream.
  EXPECT_EQ(sending.sender.adaptiveBitrate(), started);
  EXPECT_THAT(sending.host.failures, testing::IsEmpty());
}

// What the probes measured goes out with the statistics for five seconds, unless the settings are
// fixed.
TEST(VideoSender, ReportsTheProbesMeasurementWithTheStatisticsWhileItIsFresh) {
  const std::vector<std::string> kReceived = {
      "windowsReceivedVideoBitrateBps", "windowsReceivedProbeBitrateBps",
      "windowsReceivedProbePackets", "windowsDeliveredBitrateBps"};
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    Sending sending(SendPath::realtime);
    // The config is changed after the stream has begun and still takes effect, because the sender
    // reads it by reference.
    sending.config.settingsFixed = fixed;
    sending.sender.restartStatistics();
    sending.encode(10, /*key=*/true);
    sending.host.runPosted();
    // An empty buffer makes the link look drained, so that what it holds is no reason to keep a
    // probe back.
    sending.host.channel.buffered = 0;
    // Each probe packet is 1,156 bytes, so twelve of them make 13,872.
    const auto probes = [](std::uint64_t video, std::uint64_t packets) {
      return std::format(R"(,"probeVersion":1,"videoBytes":{},"probeBytes":{},"probePackets":{})",
                         video, packets * 1156, packets);
    };
    // The first report sets the zero point from which the second one is measured.
    sending.report(1, probes(0, 0));
    const TimePoint counted = sending.host.clock;
    // Pumping by hand every 10 ms takes the place of the tick that the host throws away, and gives
    // the sender twelve chances to send a probe.
    for (int probe = 0; probe < 12; ++probe) {
      sending.host.clock += 10ms;
      sending.sender.pumpVideo();
      sending.host.channel.buffered = 0;
    }
    // report() adds another 200 ms, which puts exactly 2 s between the two counts.
    sending.host.clock = counted + 1800ms;
    sending.report(2, probes(10'000, 12));
    sending.sender.sendStatistics();
    const Json& sample = sending.sender.lastSample();
    ASSERT_TRUE(sample.is_object());
    for (const std::string& key : kReceived) EXPECT_EQ(sample.contains(key), !fixed) << key;
    if (!fixed) {
      // 10,000 bytes are 80,000 bits, over 2 s 40,000 a second. The probes' 13,872 bytes give
      // 55,488 in the same way, and both together give the delivered rate of 95,488.
      EXPECT_EQ(sample["windowsReceivedVideoBitrateBps"], 40'000);
      EXPECT_EQ(sample["windowsReceivedProbeBitrateBps"], 12 * 1156 * 8 / 2);
      EXPECT_EQ(sample["windowsReceivedProbePackets"], 12);
      EXPECT_EQ(sample["windowsDeliveredBitrateBps"], 40'000 + 12 * 1156 * 8 / 2);
    }

    // The measurement is now five seconds old and must be gone from the sample, whether or not the
    // settings are fixed.
    sending.host.clock += 5s;
    sending.sender.sendStatistics();
    for (const std::string& key : kReceived)
      EXPECT_FALSE(sending.sender.lastSample().contains(key));
  }
}

// Only a report whose serial grows is taken: the first one of serial 0 turns no probing on.
TEST(VideoSender, AFirstRealtimeReportOfSerialZeroIsNotNews) {
  for (const std::uint64_t serial : {0, 1}) {
    SCOPED_TRACE(serial);
    Sending sending(SendPath::realtime);
    sending.encode(10, /*key=*/true);
    sending.host.runPosted();
    sending.host.channel.buffered = 0;
    sending.report(serial, R"(,"probeVersion":1,"videoBytes":0,"probeBytes":0,"probePackets":0)");
    const auto probes = [&] {
      return std::ranges::count_if(sending.host.channel.messages, [](const Bytes& message) {
        // A probe is told from video by its length and by the tag at byte 36.
        return message.size() == 1156 && text_of(ByteSpan(message).subspan(36, 4)) == "PPB1";
      });
    };
    // Before any report the last serial counts as 0, so 0 is not greater and starts nothing, while
    // 1 is and brings the first probe.
    EXPECT_EQ(probes(), serial == 0 ? 0 : 1);
  }
}

TEST(VideoSender, ReportsAComparisonRunsBitrateAsTheTargetWhileItRuns) {
  Sending sending(SendPath::reliable);
  sending.sender.restartStatistics();
  const auto target = [&] {
    // A sample needs a second of the capture behind it, so the clock moves on before each one.
    sending.host.clock += 1s;
    sending.sender.sendStatistics();
    return sending.sender.lastSample().at("windowsTargetBitrateBps");
  };
  sending.sender.setComparisonBitrate(2'000'000);
  EXPECT_EQ(target(), 2'000'000);
  sending.sender.setComparisonBitrate(std::nullopt);
  // Once the comparison's bitrate is taken away, the target is the configured one again.
  EXPECT_EQ(target(), 15'000'000);
}

// A unit that stays in the channel's buffer is pressure that cuts the automatic bitrate, except
// while a comparison run holds the encoder at its own.
TEST(VideoSender, TheAutomaticBitrateStandsStillWhileAComparisonRuns) {
  for (const bool comparing : {false, true}) {
    SCOPED_TRACE(comparing);
    Sending sending(SendPath::reliable);
    sending.config.automaticRate = true;
    // The constructor began a stream before the automatic rate was switched on, so a second one is
    // begun to start with it.
    sending.sender.beginStream(/*keepAutomaticRate=*/false);
    // Claiming the queue is what a comparison run does here; no real run is needed.
    if (comparing) ASSERT_TRUE(sending.sender.queue().tryClaim());
    sending.encode(10, /*key=*/true);
    sending.host.runPosted();
    // Nothing drains the link, so the key unit stays in its buffer over four steps, one second in
    // all.
    for (int step = 0; step < 4; ++step) {
      sending.host.clock += 250ms;
      sending.sender.pumpVideo();
    }
    // The one cut takes the rate from 15,000,000 to 85 percent of it, 12,750,000. A claimed queue
    // leaves the encoder without any change.
    EXPECT_EQ(sending.stream.quiet.bitrates,
              comparing ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{12'750'000});
    EXPECT_THAT(sending.host.failures, testing::IsEmpty());
  }
}

// The S2 stream and the adaptive realtime stream take a new bitrate as they run; what the encoder
// refuses changes nothing.
TEST(VideoSender, ChangesTheBitrateOfARunningStream) {
  // Builds the wanted configuration apart from the one in Sending, which changeBitrate is not
  // expected to write to.
  const auto wanting = [](int bitrate, bool automatic = false, bool fixed = false) {
    VideoConfig config;
    config.settings = {.longEdge = 1920, .fps = 60, .bitrate = bitrate};
    config.automaticRate = automatic;
    config.settingsFixed = fixed;
    return config;
  };
  // Both begin at the configured bitrate and take a lower one at once; a bitrate that the encoder
  // refuses leaves the last one.
  const auto slowed = [&](Sending& sending) {
    ASSERT_EQ(sending.sender.adaptiveBitrate(), 15'000'000);
    ASSERT_TRUE(sending.sender.changeBitrate(wanting(8'000'000)));
    EXPECT_EQ(sending.sender.adaptiveBitrate(), 8'000'000);
  };
  const auto refused = [](Sending& sending, const VideoConfig& wanted) {
    const int before = sending.sender.adaptiveBitrate();
    // The refusal is switched on for this one call and off again after it, so that later steps can
    // succeed.
    sending.stream.quiet.acceptsBitrates = false;
    EXPECT_FALSE(sending.sender.changeBitrate(wanted));
    EXPECT_EQ(sending.sender.adaptiveBitrate(), before);
    sending.stream.quiet.acceptsBitrates = true;
  };
  {
    SCOPED_TRACE("s2");
    Sending sending(SendPath::s2);
    slowed(sending);
    refused(sending, wanting(12'000'000));
    // The automatic rate starts again, and not above its start.
    ASSERT_TRUE(sending.sender.changeBitrate(wanting(20'000'000, /*automatic=*/true)));
    // The 20,000,000 asked for is only a ceiling for the automatic rate, which begins at
    // 10,000,000.
    EXPECT_EQ(sending.sender.adaptiveBitrate(), 10'000'000);
    // The 12,000,000 that was refused does not appear between the two.
    EXPECT_THAT(sending.stream.quiet.bitrates, testing::ElementsAre(8'000'000, 10'000'000));
  }
  {
    SCOPED_TRACE("realtime");
    Sending sending(SendPath::realtime);
    slowed(sending);
    // A higher ceiling is for the controller to climb to; fixed settings take it at once.
    ASSERT_TRUE(sending.sender.changeBitrate(wanting(30'000'000)));
    // The request succeeds, yet the rate stays at 8,000,000, and the encoder is not called for it,
    // as the list at the end shows.
    EXPECT_EQ(sending.sender.adaptiveBitrate(), 8'000'000);
    ASSERT_TRUE(sending.sender.changeBitrate(wanting(30'000'000, false, /*fixed=*/true)));
    EXPECT_EQ(sending.sender.adaptiveBitrate(), 30'000'000);
    refused(sending, wanting(20'000'000, false, true));
    EXPECT_THAT(sending.stream.quiet.bitrates, testing::ElementsAre(8'000'000, 30'000'000));
  }
}

// A pause is no wait of the link's: the unit that was being sent when the stream paused goes on
// after it, rather than being dropped as late, and the encoder is no longer held back.
TEST(VideoSender, AnS2StreamGoesOnAfterAPauseWithTheUnitThatItWasSending) {
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    Sending sending(SendPath::s2);
    sending.encode(100'000, /*key=*/true);
    sending.host.runPosted();
    TestLink& channel = sending.host.channel;
    // The first pass sends only part of the 100 kB, so there is a rest whose fate can be observed
    // after the pause.
    const std::size_t before = channel.messages.size();
    ASSERT_GT(before, 0U);
    // Set by hand, so that the check after resume shows that resuming itself lets the encoder go.
    sending.stream.quiet.suspended = true;

    // Both runs let the same five seconds pass; only one tells the sender that they were a pause.
    sending.host.clock += 5s;
    if (resumed) {
      sending.sender.resume(5s);
      EXPECT_FALSE(sending.stream.quiet.suspended);
    }
    // The link is drained with plenty to spare, so a full buffer can't be the reason if nothing
    // more is sent.
    channel.drain(1'000'000'000, 1s);
    sending.sender.pumpVideo();
    // A key unit of 100 kB is late 0.35 s after it was made.
    EXPECT_EQ(channel.messages.size() > before, resumed);
  }
}

}  // namespace
}  // namespace pelmar
