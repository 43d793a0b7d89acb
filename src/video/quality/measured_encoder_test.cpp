#include "video/quality/measured_encoder.h"

#include <atomic>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "base/testing.h"

namespace pelmar {
namespace {

// Records what reaches it.
struct InnerEncoder final : PelmarStreamEncoder {
  void start(const StreamParameters& p) override {
    calls.push_back("start " + std::to_string(p.fps));
  }
  void submit(const webrtc::VideoFrame&) override { calls.push_back("submit"); }
  bool stalled() const override { return true; }
  bool requestKeyFrame() override { return true; }
  bool setBitrate(std::uint32_t bitrate) override { return bitrate == 5; }
  Json applyBitrate(std::uint32_t bitrate) override { return Json(std::int64_t{bitrate}); }
  std::optional<std::uint32_t> bPictureCount() override { return 2; }
  Json applySettings(const std::string& field, std::uint32_t) override { return Json(field); }
  void setSuspended(bool s) override { calls.push_back(s ? "suspend" : "resume"); }
  void setInputGate(InputGate gate) override { calls.push_back(gate ? "gate" : "no gate"); }
  void reset(bool paused) override { calls.push_back(paused ? "pause" : "reset"); }
  void stop() override { calls.push_back("stop"); }
  bool gpuRouteFailed() const override { return true; }
  bool outputsPQ() const override { return true; }

  std::vector<std::string> calls;
};

webrtc::VideoFrame frameInMemory(std::int64_t timestampUS) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
      .set_timestamp_us(timestampUS)
      .build();
}

TEST(MeasuredEncoder, ForwardsTheStreamAndAsksForAMeasurementWithEveryFrame) {
  std::atomic<int> requests = 0;
  std::atomic<int> abandoned = 0;
  VisualQualityRequest wanted;
  wanted.generation = 1;
  wanted.longEdge = 960;
  wanted.maxLongEdge = 3840;
  wanted.width = wanted.height = 16;
  wanted.fps = 60;
  auto owned = std::make_unique<InnerEncoder>();
  InnerEncoder& inner = *owned;
  {
    MeasuredHEVCEncoder encoder(std::move(owned), nullptr,
                                {.request =
                                     [&](std::int64_t) {
                                       ++requests;
                                       return wanted;
                                     },
                                 .report = [](VisualQualityReport) {},
                                 .abandon = [&](const VisualQualityRequest&) { ++abandoned; }});
    // Not asked before it runs.
    encoder.submit(frameInMemory(1));
    EXPECT_EQ(requests, 0);

    encoder.start({{16, 16}, 240, 1'000'000});
    encoder.submit(frameInMemory(2));
    EXPECT_EQ(requests, 1);
    // A frame in main memory cannot be a reference: its window is given up.
    EXPECT_EQ(abandoned, 1);

    EXPECT_TRUE(encoder.stalled());
    EXPECT_TRUE(encoder.requestKeyFrame());
    EXPECT_TRUE(encoder.setBitrate(5));
    EXPECT_EQ(encoder.applyBitrate(7), Json(std::int64_t{7}));
    EXPECT_EQ(encoder.bPictureCount(), 2u);
    EXPECT_EQ(encoder.applySettings("field", 1), Json("field"));
    // Neither is the measured encoder's to answer.
    EXPECT_FALSE(encoder.gpuRouteFailed());
    EXPECT_FALSE(encoder.outputsPQ());
    encoder.setSuspended(true);
    encoder.setInputGate([](std::uint64_t) { return true; });
    encoder.reset(false);
    encoder.reset(true);
    encoder.stop();
    encoder.submit(frameInMemory(3));
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(inner.calls,
              (std::vector<std::string>{"submit", "stop", "start 240", "submit", "suspend", "gate",
                                        "reset", "pause", "stop", "submit"}));
  }
}

TEST(MeasuredEncoder, TheProductsRequestStartsNoWindow) {
  std::atomic<int> abandoned = 0;
  std::atomic<int> reports = 0;
  MeasuredHEVCEncoder encoder(std::make_unique<InnerEncoder>(), nullptr,
                              {.request = [](std::int64_t) { return VisualQualityRequest{}; },
                               .report = [&](VisualQualityReport) { ++reports; },
                               .abandon = [&](const VisualQualityRequest&) { ++abandoned; }});
  encoder.start({{16, 16}, 60, 1'000'000});
  for (int i = 0; i < 8; ++i) encoder.submit(frameInMemory(i * 16'000));
  encoder.stop();
  EXPECT_EQ(abandoned, 0);
  EXPECT_EQ(reports, 0);
}

TEST(MeasuredEncoder, IsMadeOnlyWithBothRequiredCallbacks) {
  EXPECT_EQ(dynamic_cast<MeasuredHEVCEncoder*>(
                makePelmarStreamEncoder(nullptr, {}, {}, VisualQualityCallbacks{}).get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<MeasuredHEVCEncoder*>(
          makePelmarStreamEncoder(
              nullptr, {}, {},
              VisualQualityCallbacks{.request = [](std::int64_t) { return VisualQualityRequest{}; },
                                     .report = [](VisualQualityReport) {}})
              .get()),
      nullptr);
}

}  // namespace
}  // namespace pelmar
