#include "video/quality/visual_quality.h"

#include <d3d11.h>

#include <random>

#include "base/check.h"
#include "base/testing.h"
#include "video/quality/reconstruction_metric.h"

namespace pelmar {
namespace {

VisualQualityRequest request(std::int32_t longEdge, std::int32_t maxLongEdge, std::int32_t width,
                             std::int32_t height) {
  VisualQualityRequest r;
  r.generation = 7;
  r.longEdge = longEdge;
  r.maxLongEdge = maxLongEdge;
  r.width = width;
  r.height = height;
  r.fps = 60;
  r.bitrate = 12'000'000;
  r.frameBudget = 12'000'000 / 8 / 60;
  r.startedAtUS = 1'000;
  return r;
}

TEST(QualityCandidates, FollowTheLadderWithinTheCaptureAndTheLimit) {
  struct Case {
    std::int32_t longEdge, maxLongEdge, width, height;
    QualityCandidates first, second;
  };
  const Case cases[] = {
      // 3840 is never proposed: the rung below it is not below 2560.
      {1920, 3840, 2560, 1440, {1920, 1280, 2560}, {1920, 1280, 960}},
      // No lower rung, and 1280 is the only alternative.
      {960, 3840, 1280, 720, {960, 0, 1280}, {960, 0, 1280}},
      // The limit keeps the larger rungs out.
      {1280, 1280, 3840, 2160, {1280, 960, 0}, {1280, 960, 0}},
      {3840, 3840, 3840, 2160, {3840, 2560, 960}, {3840, 2560, 1280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.longEdge << " of " << c.width << "x" << c.height);
    QualityCandidateChoice choice;
    const VisualQualityRequest r = request(c.longEdge, c.maxLongEdge, c.width, c.height);
    EXPECT_EQ(choice.choose(r), c.first);
    // Two reports for windows of the request turn to the next alternative.
    VisualQualityRequest window = r;
    window.startedAtUS = 5'000;
    choice.countReport(window);
    EXPECT_EQ(choice.choose(r), c.first);
    window.startedAtUS = 6'000;
    choice.countReport(window);
    EXPECT_EQ(choice.choose(r), c.second);
  }
}

TEST(QualityCandidates, RotateOnFailuresAndStartAgainForAnotherStream) {
  QualityCandidateChoice choice;
  VisualQualityRequest r = request(1920, 3840, 2560, 1440);
  choice.choose(r);
  // A report counted twice for the same window counts once.
  choice.countReport(r);
  choice.countReport(r);
  EXPECT_EQ(choice.rotation(), 0u);
  choice.countFailure(r);
  EXPECT_EQ(choice.choose(r).alternative, 960);

  // A new bitrate keeps the rotation; a new size starts it again.
  r.bitrate = 8'000'000;
  EXPECT_EQ(choice.choose(r).alternative, 960);
  r.width = 2560;
  r.height = 1600;
  EXPECT_EQ(choice.choose(r).alternative, 2560);

  // Counts for a window of an older request are ignored.
  VisualQualityRequest old = request(1920, 3840, 2560, 1440);
  choice.countFailure(old);
  EXPECT_EQ(choice.rotation(), 0u);
}

TEST(QualityRequest, SamenessIgnoresOnlyTheStartTime) {
  const VisualQualityRequest a = request(1920, 3840, 2560, 1440);
  VisualQualityRequest b = a;
  b.startedAtUS = 99;
  EXPECT_TRUE(sameVisualQualityRequest(a, b));
  b.bitrate += 1;
  EXPECT_FALSE(sameVisualQualityRequest(a, b));
  b = a;
  b.frameBudget += 1;
  EXPECT_FALSE(sameVisualQualityRequest(a, b));
}

TEST(QualityTarget, ScalesDownToAnEvenSize) {
  struct Case {
    std::int32_t width, height, longEdge;
    QualityTargetSize size;
  };
  const Case cases[] = {
      {2560, 1440, 1920, {1920, 1080}},
      {2560, 1440, 1280, {1280, 720}},
      {2560, 1440, 2560, {2560, 1440}},
      // Never scaled up, and 0 keeps the capture's size.
      {1280, 720, 1920, {1280, 720}},
      {1279, 721, 0, {1278, 720}},
      {1279, 3, 960, {960, 2}},
      {3000, 1, 960, {960, 2}},
  };
  for (const Case& c : cases) {
    VisualQualityRequest r = request(c.longEdge, 3840, c.width, c.height);
    EXPECT_EQ(qualityTargetSize(r, c.longEdge), c.size) << c.width << "x" << c.height;
  }
}

TEST(QualityReference, RefusesPicturesTooLargeOrOfTheWrongShape) {
  EXPECT_NO_THROW(checkQualityReference(request(1920, 3840, 5120, 2880), 5120, 2880, true));
  EXPECT_FAILS(checkQualityReference(request(1920, 3840, 7680, 4320), 7680, 4320, true),
               "Unsupported quality reference");
  EXPECT_FAILS(checkQualityReference(request(1920, 3840, 8200, 1000), 8200, 1000, true),
               "Unsupported quality reference");
  EXPECT_FAILS(checkQualityReference(request(1920, 3840, 2560, 1440), 2560, 1600, true),
               "Unsupported quality reference");
  EXPECT_FAILS(checkQualityReference(request(1920, 3840, 2560, 1440), 2560, 1440, false),
               "Unsupported quality reference");
}

TEST(QualitySchedule, AllowsTwoWindowsInSixSeconds) {
  QualityWindowSchedule schedule;
  EXPECT_TRUE(schedule.allowsStart(0));
  schedule.recordStart(1'000'000);
  EXPECT_TRUE(schedule.allowsStart(1'000'001));
  schedule.recordStart(2'000'000);
  EXPECT_FALSE(schedule.allowsStart(6'999'999));
  EXPECT_TRUE(schedule.allowsStart(7'000'000));
  schedule.recordStart(7'000'000);
  EXPECT_EQ(schedule.starts, (std::array<std::int64_t, 2>{2'000'000, 7'000'000}));
  EXPECT_EQ(schedule.latestStart(), 7'000'000);

  schedule.notBefore = 9'000'000;
  EXPECT_FALSE(schedule.allowsStart(8'999'999));
  EXPECT_TRUE(schedule.allowsStart(9'000'000));
}

TEST(QualitySchedule, PausesAfterAWindowByHowItEnded) {
  QualityWindowSchedule schedule;
  schedule.recordStart(1'000'000);
  const std::int64_t now = 1'400'000;
  EXPECT_EQ(qualityNotBefore(QualityWindowOutcome::obsolete, now, false, schedule), 1'500'000);
  EXPECT_EQ(qualityNotBefore(QualityWindowOutcome::reported, now, true, schedule), 1'500'000);
  EXPECT_EQ(qualityNotBefore(QualityWindowOutcome::reported, now, false, schedule), 7'000'000);
  EXPECT_EQ(qualityNotBefore(QualityWindowOutcome::reported, 9'000'000, false, schedule),
            9'100'000);
  EXPECT_EQ(qualityNotBefore(QualityWindowOutcome::stopped, now, false, schedule), 31'400'000);
  EXPECT_EQ(qualityNotBefore(QualityWindowOutcome::failed, now, false, schedule), 31'400'000);
}

QualityPicture picture(std::int32_t width, std::int32_t height,
                       const std::function<std::array<std::uint8_t, 3>(int, int)>& colour) {
  QualityPicture p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      std::uint8_t* px = p.rgba.data() + (std::size_t(y) * width + x) * 4;
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[2];
      px[3] = 255;
    }
  return p;
}

QualityPicture flat(std::int32_t width, std::int32_t height, std::uint8_t r, std::uint8_t g,
                    std::uint8_t b) {
  return picture(width, height, [&](int, int) { return std::array<std::uint8_t, 3>{r, g, b}; });
}

QualityPicture noise(std::int32_t width, std::int32_t height, unsigned seed) {
  std::mt19937 random(seed);
  return picture(width, height, [&](int, int) {
    return std::array<std::uint8_t, 3>{std::uint8_t(random()), std::uint8_t(random()),
                                       std::uint8_t(random())};
  });
}

TEST(ReconstructionMetric, GivesKnownErrorsForKnownDifferences) {
  const MetricOffset offset = metricOffset(123'456'789);
  auto close_to = [](ReconstructionErrors e, double colour, double gradient) {
    EXPECT_NEAR(e.colour, colour, 1e-6);
    EXPECT_NEAR(e.gradient, gradient, 1e-6);
  };
  const QualityPicture text = noise(300, 170, 1);
  close_to(measureReconstruction(text, text, offset), 0, 0);

  // An even shift of every channel is all colour error.
  close_to(measureReconstruction(flat(64, 48, 100, 100, 100), flat(64, 48, 151, 151, 151), offset),
           0.04, 0);
  close_to(measureReconstruction(flat(64, 48, 100, 100, 100), flat(64, 48, 151, 100, 100), offset),
           0.04 / 3, 0);
  // A smaller reconstruction of the same flat picture is perfect.
  close_to(measureReconstruction(flat(256, 128, 30, 60, 90), flat(128, 64, 30, 60, 90), offset), 0,
           0);

  // Stripes a pixel wide, reconstructed as their mean: every sample is half a step away, and every
  // horizontal difference but the last column's (which is clamped) is lost.
  const QualityPicture stripes = picture(256, 128, [](int x, int) {
    const std::uint8_t v = x % 2 ? 255 : 0;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  const QualityPicture grey =
      picture(256, 128, [](int, int) { return std::array<std::uint8_t, 3>{0, 0, 0}; });
  close_to(measureReconstruction(stripes, grey, offset), 0.5, 0.5 * 255 / 256);

  // The gradient error does not see a shift in brightness.
  const QualityPicture ramp = picture(256, 128, [](int x, int) {
    const std::uint8_t v = std::uint8_t(x / 2);
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  const QualityPicture brighter = picture(256, 128, [](int x, int) {
    const std::uint8_t v = std::uint8_t(x / 2 + 51);
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  close_to(measureReconstruction(ramp, brighter, offset), 0.04, 0);
}

TEST(ReconstructionMetric, JitterDependsOnlyOnTheWindowStart) {
  const MetricOffset a = metricOffset(5'000'000);
  const MetricOffset b = metricOffset(5'000'000);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  for (std::int64_t start : {0LL, 1LL, -1LL, 5'000'000LL, 123'456'789'012LL}) {
    const MetricOffset o = metricOffset(start);
    EXPECT_GE(o.x, 0.05f);
    EXPECT_LT(o.x, 0.95f);
    EXPECT_GE(o.y, 0.05f);
    EXPECT_LT(o.y, 0.95f);
  }

  // The same window gives the same figures; another start samples other pixels.
  const QualityPicture reference = noise(640, 360, 2);
  const QualityPicture reconstruction = noise(320, 180, 3);
  const ReconstructionErrors first = measureReconstruction(reference, reconstruction, a);
  const ReconstructionErrors again = measureReconstruction(reference, reconstruction, b);
  EXPECT_EQ(first.colour, again.colour);
  EXPECT_EQ(first.gradient, again.gradient);
  const ReconstructionErrors other =
      measureReconstruction(reference, reconstruction, metricOffset(6'000'000));
  EXPECT_NE(first.colour, other.colour);
}

TEST(ReconstructionMetric, RefusesMalformedPictures) {
  QualityPicture broken = flat(16, 16, 0, 0, 0);
  broken.rgba.pop_back();
  EXPECT_FAILS(measureReconstruction(broken, flat(16, 16, 0, 0, 0), {}), "Invalid quality picture");
  EXPECT_FAILS(measureReconstruction(flat(16, 16, 0, 0, 0), QualityPicture{}, {}),
               "Invalid quality picture");
}

// A picture as a texture of the device, in the capture's byte order or the reconstruction's.
ComPtr<ID3D11ShaderResourceView> texture_view(ID3D11Device* device, const QualityPicture& picture,
                                              DXGI_FORMAT format) {
  std::vector<std::uint8_t> bytes = picture.rgba;
  if (format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
  }
  const D3D11_TEXTURE2D_DESC description{static_cast<UINT>(picture.width),
                                         static_cast<UINT>(picture.height),
                                         1,
                                         1,
                                         format,
                                         {1, 0},
                                         D3D11_USAGE_DEFAULT,
                                         D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET};
  const D3D11_SUBRESOURCE_DATA data{bytes.data(), static_cast<UINT>(picture.width) * 4, 0};
  ComPtr<ID3D11Texture2D> texture;
  check_hr(device->CreateTexture2D(&description, &data, &texture), "Test texture");
  ComPtr<ID3D11ShaderResourceView> view;
  check_hr(device->CreateShaderResourceView(texture.Get(), nullptr, &view), "Test view");
  return view;
}

TEST(ReconstructionMetric, OnTheGpuGivesTheFiguresOfTheProcessor) {
  ComPtr<ID3D11Device> device;
  ASSERT_HRESULT_SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                             D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                             D3D11_SDK_VERSION, &device, nullptr, nullptr));
  ReconstructionMetric metric(device.Get());
  const QualityPicture stripes = picture(256, 128, [](int x, int) {
    const std::uint8_t v = x % 2 ? 255 : 0;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  const struct {
    const char* what;
    QualityPicture reference, reconstruction;
  } cases[] = {
      {"the same picture", noise(300, 170, 1), noise(300, 170, 1)},
      {"an even shift", flat(64, 48, 100, 100, 100), flat(64, 48, 151, 151, 151)},
      {"stripes as their mean", stripes, flat(256, 128, 0, 0, 0)},
      // A smaller reconstruction is sampled across the whole reference, which keeps its place.
      {"another size", noise(640, 360, 2), noise(320, 180, 3)},
      {"a taller reference", noise(200, 500, 4), flat(100, 250, 10, 200, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VisualQualityRequest request;
    request.width = c.reference.width;
    request.height = c.reference.height;
    request.startedAtUS = 123'456'789;
    const ReconstructionErrors expected =
        measureReconstruction(c.reference, c.reconstruction, metricOffset(request.startedAtUS));
    // The capture's pictures come in either byte order; reconstructions are drawn as RGBA.
    for (DXGI_FORMAT format : {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM}) {
      const auto reference = texture_view(device.Get(), c.reference, format);
      const auto reconstruction =
          texture_view(device.Get(), c.reconstruction, DXGI_FORMAT_R8G8B8A8_UNORM);
      const ReconstructionErrors measured =
          metric.measure(reference.Get(), reconstruction.Get(), request, std::stop_token());
      EXPECT_NEAR(measured.colour, expected.colour, 1e-5);
      EXPECT_NEAR(measured.gradient, expected.gradient, 1e-5);
    }
  }
  EXPECT_NO_THROW(metric.awaitGpu(std::stop_token()));
}

}  // namespace
}  // namespace pelmar
