#include "capture/loopback_audio.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "capture/audio_output_control.h"
#include "capture/loopback_chunks.h"
#include "capture/remote_audio_request.h"
#include "capture/virtual_microphone.h"

namespace pelmar {
namespace {

std::vector<std::int16_t> ramp(std::size_t frames, std::int16_t from) {
  std::vector<std::int16_t> samples;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    samples.push_back(static_cast<std::int16_t>(from + frame));
    samples.push_back(static_cast<std::int16_t>(-(from + frame)));
  }
  return samples;
}

TEST(LoopbackChunker, CutsPacketsIntoStampedChunksAndKeepsOnlyTheNewestFour) {
  LoopbackChunker chunker;
  const auto first = ramp(300, 1);
  const auto second = ramp(180, 301);
  chunker.add({.samples = first, .frames = 300, .counterPosition = 1'000}, 0);
  EXPECT_EQ(chunker.queued(), 0U);
  chunker.add({.samples = second, .frames = 180, .counterPosition = 9'000}, 0);
  ASSERT_EQ(chunker.queued(), 1U);
  const LoopbackChunk chunk = chunker.take(5);
  // The stamp is the first frame's counter position, in nanoseconds.
  EXPECT_EQ(chunk.stampNs, 100'000);
  EXPECT_EQ(chunk.samples[0], 1);
  EXPECT_EQ(chunk.samples[1], -1);
  EXPECT_EQ(chunk.samples[959], -480);

  // A packet whose second chunk starts at its 480th frame is stamped 10 ms later.
  const auto long_packet = ramp(480 * 6, 0);
  chunker.add({.samples = long_packet, .frames = 480 * 6, .counterPosition = 0}, 0);
  EXPECT_EQ(chunker.queued(), LoopbackChunker::kMaxQueued);
  EXPECT_EQ(chunker.take(0).stampNs, 2 * 10'000'000);
}

TEST(LoopbackChunker, FillsSilenceAndRestartsAtADiscontinuity) {
  LoopbackChunker chunker;
  EXPECT_EQ(chunker.take(77).stampNs, 77);

  const auto samples = ramp(480, 5);
  chunker.add({.samples = samples, .frames = 240, .counterPosition = 10}, 0);
  chunker.add({.frames = 480, .silent = true, .discontinuity = true, .timestampError = true}, 999);
  ASSERT_EQ(chunker.queued(), 1U);
  const LoopbackChunk silent = chunker.take(0);
  EXPECT_EQ(silent.stampNs, 999);
  EXPECT_EQ(silent.samples[0], 0);
  EXPECT_EQ(silent.samples[959], 0);
}

TEST(LoopbackTiming, ClampsTheDelayAndBacksOffAfterFailures) {
  EXPECT_EQ(loopback_delay_ms(5'999'999, 0), 5U);
  EXPECT_EQ(loopback_delay_ms(0, 5'000'000), 0U);
  EXPECT_EQ(loopback_delay_ms(500'000'000, 0), 100U);

  LoopbackFailures failures;
  std::vector<int> waits;
  std::vector<bool> visible;
  for (int failure = 0; failure < 5; ++failure) {
    int periods = 0;
    visible.push_back(failures.fail(periods));
    waits.push_back(periods);
  }
  EXPECT_EQ(waits, (std::vector<int>{20, 40, 80, 160, 160}));
  EXPECT_EQ(visible, (std::vector<bool>{true, false, false, false, false}));
  failures.delivered(1'999'999'999, 0);
  EXPECT_EQ(failures.count(), 3);
  failures.delivered(2'000'000'000, 0);
  EXPECT_EQ(failures.count(), 0);

  EXPECT_TRUE(is_quiet_audio_failure(0x88890004));
  EXPECT_TRUE(is_quiet_audio_failure(0x80070490));
  EXPECT_FALSE(is_quiet_audio_failure(0x80004005));
}

struct Heartbeats : testing::Test {
  bool send(Json payload, std::int64_t floorMs = 0, bool fast = false) {
    return request.apply({payload, fast, session, epoch, now, floorMs});
  }
  Json heartbeat(std::uint64_t sequence, Json wishes = Json::object()) {
    Json payload = {{"kind", "heartbeat"},
                    {"sessionID", session},
                    {"epoch", epoch},
                    {"sequence", sequence},
                    {"createdAtMS", now}};
    payload.update(wishes);
    return payload;
  }

  RemoteAudioRequest request;
  std::string session = "7C1F4E0A-3B5D-4C2E-9A8F-1D2E3F405162";
  std::string epoch = "A1B2C3D4-0000-4000-8000-000000000001";
  std::int64_t now = 1'700'000'000'000;
};

TEST_F(Heartbeats, TakeWishesOnlyFromFreshInOrderHeartbeatsOfThisSession) {
  EXPECT_TRUE(send(heartbeat(1, {{"remoteAudioPlaybackRequested", true}})));
  EXPECT_TRUE(request.playbackRequested());
  EXPECT_FALSE(request.isolationAnnounced());
  EXPECT_FALSE(send(heartbeat(1, {{"remoteAudioPlaybackRequested", false}})));
  EXPECT_TRUE(request.playbackRequested());

  const std::pair<const char*, Json> refused[] = {
      {"stale",
       heartbeat(5, {{"createdAtMS", now - 3'000}, {"remoteAudioPlaybackRequested", false}})},
      {"ahead",
       heartbeat(5, {{"createdAtMS", now + 251}, {"remoteAudioPlaybackRequested", false}})},
      {"other session", heartbeat(5, {{"sessionID", "00000000-0000-4000-8000-000000000000"},
                                      {"remoteAudioPlaybackRequested", false}})},
      {"text for a wish", heartbeat(5, {{"windowsAudioOutputIsolationRequested", "true"},
                                        {"remoteAudioPlaybackRequested", false}})},
      {"sequence 0", heartbeat(0, {{"remoteAudioPlaybackRequested", false}})},
      {"other kind",
       heartbeat(5, {{"kind", "mouseMove"}, {"remoteAudioPlaybackRequested", false}})},
  };
  for (const auto& [name, payload] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(send(payload));
    EXPECT_TRUE(request.playbackRequested());
  }
  EXPECT_FALSE(send(heartbeat(6, {{"remoteAudioPlaybackRequested", false}}), now + 1));
  EXPECT_FALSE(send(heartbeat(6, {{"remoteAudioPlaybackRequested", false}}), 0, true));
  EXPECT_TRUE(request.playbackRequested());
}

TEST_F(Heartbeats, IsolationIsInForceOnlyWhenPlaybackIsReadyInThisEpoch) {
  EXPECT_TRUE(send(heartbeat(1, {{"remoteAudioPlaybackRequested", true},
                                 {"remoteAudioPlaybackReady", true},
                                 {"windowsAudioOutputIsolationRequested", true}})));
  EXPECT_TRUE(request.isolationAnnounced());
  EXPECT_TRUE(request.playbackReady());
  EXPECT_FALSE(send(heartbeat(2, {{"windowsAudioOutputIsolationRequested", nullptr}})));
  EXPECT_TRUE(request.isolationRequested());

  // A new epoch starts its sequence again and needs readiness anew.
  epoch = "A1B2C3D4-0000-4000-8000-000000000002";
  EXPECT_TRUE(send(heartbeat(1)));
  EXPECT_FALSE(request.playbackReady());
  EXPECT_TRUE(request.playbackRequested());

  EXPECT_TRUE(send(heartbeat(2, {{"remoteAudioPlaybackReady", true}})));
  EXPECT_TRUE(send(heartbeat(3, {{"remoteAudioPlaybackRequested", false}})));
  EXPECT_FALSE(request.playbackReady());
}

TEST(MicrophoneRing, KeepsTheNewestThreeFrames) {
  MicrophoneRing ring;
  for (std::uint8_t value = 1; value <= 4; ++value) {
    MicrophoneFrame frame;
    frame.fill(value);
    ring.push(frame);
  }
  EXPECT_EQ(ring.size(), 3U);
  EXPECT_EQ(ring.pop()->front(), 2);
  EXPECT_EQ(ring.pop()->front(), 3);
  EXPECT_EQ(ring.pop()->front(), 4);
  EXPECT_FALSE(ring.pop());
}

TEST(MicrophoneFrames, DecodeMuLawAsG711) {
  EXPECT_EQ(decode_mu_law(0xFF), 0);
  EXPECT_EQ(decode_mu_law(0x7F), 0);
  EXPECT_EQ(decode_mu_law(0x00), -32124);
  EXPECT_EQ(decode_mu_law(0x80), 32124);
  EXPECT_EQ(decode_mu_law(0xEF), 132);
}

TEST(MicrophoneDemand, IsUnknownWithoutAFreshCheck) {
  mic::DemandProbe probe;
  probe.state = 1;
  EXPECT_EQ(demand_state(nullptr, 10), 6);
  EXPECT_EQ(demand_state(&probe, 10), 6);
  probe.lastUpdate = 1'000;
  EXPECT_EQ(demand_state(&probe, 3'001'000), 1);
  EXPECT_EQ(demand_state(&probe, 3'001'001), 6);
}

TEST(LoopbackAudio, AViewerWithoutTheRightGetsSuccessButNoCapture) {
  const LoopbackAudio::PermissionCheck refusals[] = {
      [] { return false; }, []() -> bool { throw std::runtime_error("no answer"); }};
  for (const LoopbackAudio::PermissionCheck& refusal : refusals) {
    const auto control = std::make_shared<AudioOutputControl>();
    const auto audio = make_loopback_audio({}, control, refusal, {});
    EXPECT_EQ(audio->StartRecording(), 0);
    EXPECT_FALSE(audio->Recording());
    EXPECT_EQ(audio->StartRecording(), 0);
    EXPECT_FALSE(audio->Recording());
    // Neither thread ran: no output was published and no isolation status either.
    EXPECT_EQ(control->snapshot().generation, 0u);
    EXPECT_EQ(control->status().word, "");
  }
}

}  // namespace
}  // namespace pelmar
