/*
 * Holds the rules for when a quality window may start and which long edges it tries, and the error
 * measure that compares a reconstruction with its capture. The schedule remembers the last two
 * starts, while the candidate choice remembers the last request and moves through the alternatives
 * as reports and failures are counted. The measure exists twice, as C++ and as HLSL text. Both
 * take their sample points from the same hash of cell, sample and seed, so a change to one must be
 * made in the other.
 */
#include "video/quality/visual_quality.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace pelmar {

namespace {

// Must stay ascending: `choose` takes the last match as the largest and the previous entry as the
// next size down.
constexpr std::array<std::int32_t, 5> kLadder{960, 1280, 1920, 2560, 3840};
// Matches the shader's 16 x 8 groups of 16 x 16 threads, one thread a cell.
constexpr int kGridColumns = 256;
constexpr int kGridRows = 128;

// Leaves out frame rate, bitrate, `reserved` and frame budget, so a change in those alone keeps
// the rotation in `choose`.
bool sameShape(const VisualQualityRequest& a, const VisualQualityRequest& b) {
  return a.generation == b.generation && a.longEdge == b.longEdge &&
         a.maxLongEdge == b.maxLongEdge && a.width == b.width && a.height == b.height;
}

struct Rgb {
  float r = 0, g = 0, b = 0;
};

Rgb operator-(Rgb a, Rgb b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }

// Rec. 709 weights, applied to the stored values as they are. The sum is linear, so the luma of a
// difference is the difference of the lumas.
float luma(Rgb c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

Rgb texel(const QualityPicture& picture, int x, int y) {
  // Coordinates one past an edge are expected, from filtering and from the gradient's neighbours;
  // they read the edge texel.
  x = std::clamp(x, 0, picture.width - 1);
  y = std::clamp(y, 0, picture.height - 1);
  const std::uint8_t* p =
      picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
}

// Linear filtering with clamped addressing, as the metric's sampler does it.
Rgb sampleBilinear(const QualityPicture& picture, float u, float v) {
  // Texel centres lie at halves: in a picture 4 wide, u = 0.125 gives x = 0, exactly the first
  // texel, and u = 0.5 gives 1.5, midway between texels 1 and 2.
  const float x = u * picture.width - 0.5f;
  const float y = v * picture.height - 0.5f;
  // Floor and not a cast, which would turn -0.5 into 0 and leave a negative weight.
  const float x0 = std::floor(x);
  const float y0 = std::floor(y);
  const float fx = x - x0;
  const float fy = y - y0;
  const int ix = static_cast<int>(x0);
  const int iy = static_cast<int>(y0);
  auto mix = [](Rgb a, Rgb b, float t) {
    return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
  };
  const Rgb top = mix(texel(picture, ix, iy), texel(picture, ix + 1, iy), fx);
  const Rgb bottom = mix(texel(picture, ix, iy + 1), texel(picture, ix + 1, iy + 1), fx);
  return mix(top, bottom, fy);
}

void checkPicture(const QualityPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
    throw std::invalid_argument("Invalid quality picture");
}

}  // namespace

// The start time is left out because the collector replaces it with a capture time; comparing it
// would make a window differ from its own request.
bool sameVisualQualityRequest(const VisualQualityRequest& a, const VisualQualityRequest& b) {
  return sameShape(a, b) && a.fps == b.fps && a.bitrate == b.bitrate && a.reserved == b.reserved &&
         a.frameBudget == b.frameBudget;
}

bool QualityWindowSchedule::allowsStart(std::int64_t nowUS) const {
  if (nowUS < notBefore) return false;
  // starts[0] is the older of the two, so only it can free a place.
  return !(count == 2 && nowUS - starts[0] < kQualityWindowSpacingUS);
}

void QualityWindowSchedule::recordStart(std::int64_t nowUS) {
  if (count < 2) {
    starts[count++] = nowUS;
  } else if (nowUS - starts[0] >= kQualityWindowSpacingUS) {
    // Drops the oldest start. A start that comes too early with both places taken is not recorded.
    starts = {starts[1], nowUS};
  }
}

std::int64_t QualityWindowSchedule::latestStart() const {
  return count == 0 ? 0 : starts[count - 1];
}

// A reported window that needs no successor holds the next back until six seconds after its start:
// started at 10 s and finished at 10.4 s, it gives 16 s. Finished at 17 s, it gives 17.1 s, since
// the 100 ms wait still applies. When more is wanted only the 100 ms count here, but `allowsStart`
// still limits the starts.
std::int64_t qualityNotBefore(QualityWindowOutcome outcome, std::int64_t nowUS, bool wantsMore,
                              const QualityWindowSchedule& schedule) {
  switch (outcome) {
    case QualityWindowOutcome::obsolete:
      return nowUS + kQualityRetryUS;
    case QualityWindowOutcome::reported:
      if (wantsMore) return nowUS + kQualityRetryUS;
      return std::max(nowUS + kQualityRetryUS, schedule.latestStart() + kQualityWindowSpacingUS);
    case QualityWindowOutcome::stopped:
    case QualityWindowOutcome::failed:
      break;
  }
  return nowUS + kQualityFailurePauseUS;
}

QualityCandidates QualityCandidateChoice::choose(const VisualQualityRequest& request) {
  // Must come before `request_` is replaced below. A new bitrate clears the report count but goes
  // on with the same alternative; a new shape starts again from the first.
  if (!sameShape(request, request_)) rotation_ = 0;
  if (!sameVisualQualityRequest(request, request_)) {
    request_ = request;
    reports_ = 0;
    latestCountedStart_ = 0;
  }
  const std::int32_t current = request.longEdge;
  const std::int32_t captured = std::max(request.width, request.height);
  const std::int32_t most = request.maxLongEdge;

  // The largest rung below both the current edge and the capture, or 0 if there is none, as when
  // the current edge is 960.
  std::int32_t lower = 0;
  for (std::int32_t rung : kLadder)
    if (rung < current && rung < captured && rung <= most) lower = rung;

  std::vector<std::int32_t> alternatives;
  auto consider = [&](std::size_t i) {
    // A rung counts while the one beneath it is smaller than the capture, so the first rung that
    // covers the capture is included: for a capture of 2000, 2560 is allowed and 3840 is not.
    const std::int32_t below = i == 0 ? 0 : kLadder[i - 1];
    if (kLadder[i] <= most && below < captured) alternatives.push_back(kLadder[i]);
  };
  // Larger sizes come first, then the smaller ones that are not already measured as `lower`.
  for (std::size_t i = 0; i < kLadder.size(); ++i)
    if (kLadder[i] > current) consider(i);
  for (std::size_t i = 0; i < kLadder.size(); ++i)
    if (kLadder[i] < current && kLadder[i] != lower) consider(i);

  QualityCandidates candidates{current, lower, 0};
  if (!alternatives.empty()) candidates.alternative = alternatives[rotation_ % alternatives.size()];
  return candidates;
}

void QualityCandidateChoice::countReport(const VisualQualityRequest& window) {
  // Start times must rise, so a second report for the same window is not counted.
  if (!sameVisualQualityRequest(window, request_) || window.startedAtUS <= latestCountedStart_)
    return;
  latestCountedStart_ = window.startedAtUS;
  // Every second counted report moves on to the next alternative, so each is normally measured
  // twice.
  if (reports_ == 1) {
    ++rotation_;
    reports_ = 0;
  } else {
    ++reports_;
  }
}

void QualityCandidateChoice::countFailure(const VisualQualityRequest& window) {
  if (!sameVisualQualityRequest(window, request_)) return;
  // A failure moves on at once and discards a half-finished pair of reports.
  ++rotation_;
  reports_ = 0;
  latestCountedStart_ = 0;
}

QualityTargetSize qualityTargetSize(const VisualQualityRequest& request, std::int32_t longEdge) {
  std::int32_t width = request.width;
  std::int32_t height = request.height;
  const std::int32_t captured = std::max(width, height);
  if (longEdge > 0 && longEdge < captured) {
    // For a 2560 x 1440 capture and a long edge of 960 the scale is 0.375, giving 960 x 540. A
    // long edge of 0, or one not below the capture's, leaves the size unscaled.
    const double scale = static_cast<double>(longEdge) / captured;
    width = static_cast<std::int32_t>(width * scale);
    height = static_cast<std::int32_t>(height * scale);
  }
  // Clears the lowest bit, so 769 becomes 768, and keeps at least 2. This applies to unscaled
  // sizes too.
  auto even = [](std::int32_t v) { return std::max(v & ~1, 2); };
  return {even(width), even(height)};
}

void checkQualityReference(const VisualQualityRequest& request, std::int32_t width,
                           std::int32_t height, bool supportedFormat) {
  // Limits the area as well as the sides: 8192 x 2048 just fits, 8192 x 2050 does not.
  constexpr std::int64_t kMaxPixels = 16'777'216;
  const bool fits = width > 0 && height > 0 && width == request.width && height == request.height &&
                    width <= 8192 && height <= 8192 &&
                    static_cast<std::int64_t>(width) * height <= kMaxPixels;
  if (!fits || !supportedFormat) throw std::runtime_error("Unsupported quality reference");
}

std::uint64_t splitMix64(std::uint64_t state) {
  // The addition keeps a state of 0 from mixing to 0. Overflow wraps, as unsigned arithmetic
  // defines.
  std::uint64_t z = state + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

MetricOffset metricOffset(std::int64_t startedAtUS) {
  const std::uint64_t z = splitMix64(static_cast<std::uint64_t>(startedAtUS));
  // Separate 16-bit pieces give x and y, each from 0.05 to just under 0.95; a piece of 32768 gives
  // 0.5.
  return {static_cast<float>((z & 0xFFFF) / 65536.0 * 0.9 + 0.05),
          static_cast<float>(((z >> 16) & 0xFFFF) / 65536.0 * 0.9 + 0.05)};
}

// Each step can be undone, so different inputs never collide, but 0 maps to 0. The shader's `mix`
// must give the same bits.
std::uint32_t metricMix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

ReconstructionErrors measureReconstruction(const QualityPicture& reference,
                                           const QualityPicture& reconstruction,
                                           MetricOffset offset) {
  checkPicture(reference);
  checkPicture(reconstruction);
  const float width = static_cast<float>(reference.width);
  const float height = static_cast<float>(reference.height);
  // Only y is mixed; a plain XOR would give seed 0 whenever x and y were equal.
  const std::uint32_t seed =
      std::bit_cast<std::uint32_t>(offset.x) ^ metricMix(std::bit_cast<std::uint32_t>(offset.y));

  double colourSum = 0;
  double gradientSum = 0;
  for (int row = 0; row < kGridRows; ++row) {
    for (int column = 0; column < kGridColumns; ++column) {
      const std::uint32_t cell = metricMix(static_cast<std::uint32_t>(row * kGridColumns + column));
      float colour = 0;
      float gradient = 0;
      for (std::uint32_t s = 0; s < 4; ++s) {
        // Uses s + 1 because `metricMix` leaves 0 unchanged. The low half of the hash becomes the
        // x jitter and the high half the y jitter.
        const std::uint32_t h = metricMix(seed ^ cell ^ metricMix(s + 1));
        const float jx = static_cast<float>(h & 65535u) / 65536.0f;
        const float jy = static_cast<float>(h >> 16) / 65536.0f;
        // Each sample stays in its own quarter of the cell: bit 0 of s picks the half across, bit
        // 1 the half down. For s = 1 and jx = 0.5, px is 0.75.
        const float px = (static_cast<float>(s & 1) + jx) * 0.5f;
        const float py = (static_cast<float>(s >> 1) + jy) * 0.5f;
        // In a reference 2560 wide, column 100 with px = 0.75 gives 1007.5, so pixel 1007. The
        // minimum is needed because 255 plus a px just under 1 can round to 256 in a float, one
        // pixel past the end.
        const int x =
            std::min(static_cast<int>((static_cast<float>(column) + px) * width / kGridColumns),
                     reference.width - 1);
        const int y =
            std::min(static_cast<int>((static_cast<float>(row) + py) * height / kGridRows),
                     reference.height - 1);
        // The centre of the chosen pixel as a fraction of the picture, which finds the same place
        // in a reconstruction of any size.
        const float u = (static_cast<float>(x) + 0.5f) / width;
        const float v = (static_cast<float>(y) + 0.5f) / height;

        const Rgb a = texel(reference, x, y);
        const Rgb b = sampleBilinear(reconstruction, u, v);
        const Rgb d = a - b;
        colour += (d.r * d.r + d.g * d.g + d.b * d.b) / 3.0f;

        // Compares the step to the next pixel in both pictures, one reference pixel wide in each.
        // A uniform shift of 0.1 cancels out here but adds 0.01 to the colour error.
        const float dx = luma(texel(reference, x + 1, y) - a) -
                         luma(sampleBilinear(reconstruction, u + 1.0f / width, v) - b);
        const float dy = luma(texel(reference, x, y + 1) - a) -
                         luma(sampleBilinear(reconstruction, u, v + 1.0f / height) - b);
        gradient += (dx * dx + dy * dy) / 2.0f;
      }
      colourSum += colour / 4.0f;
      gradientSum += gradient / 4.0f;
    }
  }
  constexpr double kSamples = kGridColumns * kGridRows;
  return {colourSum / kSamples, gradientSum / kSamples};
}

// Threads of a group add up their 256 cells in eight halving rounds, with strides from 128 down to
// 1. The barrier after each round is needed because the next one reads sums that other threads
// have just written. Thread 0 then writes the group's mean at group.y * 16 + group.x, which relies
// on a dispatch 16 groups wide.
const char kReconstructionMetricSource[] = R"(
cbuffer Parameters : register(b0) {
  float2 sourceSize;
  float2 offset;
};
Texture2D<float4> reference : register(t0);
Texture2D<float4> decoded : register(t1);
SamplerState linearClamp : register(s0);
RWStructuredBuffer<float2> result : register(u0);

groupshared float2 partial[256];

uint mix(uint v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

float luma(float3 c) { return dot(c, float3(0.2126, 0.7152, 0.0722)); }

float3 loadReference(int2 p) {
  int2 last = int2(sourceSize) - 1;
  return reference.Load(int3(clamp(p, int2(0, 0), last), 0)).rgb;
}

float3 sampleDecoded(float2 uv) { return decoded.SampleLevel(linearClamp, uv, 0).rgb; }

[numthreads(16, 16, 1)]
void main(uint3 group : SV_GroupID, uint3 thread : SV_GroupThreadID, uint3 cell : SV_DispatchThreadID,
          uint index : SV_GroupIndex) {
  uint seed = asuint(offset.x) ^ mix(asuint(offset.y));
  uint cellHash = mix(cell.y * 256 + cell.x);
  float2 terms = float2(0, 0);
  [unroll] for (uint s = 0; s < 4; ++s) {
    uint h = mix(seed ^ cellHash ^ mix(s + 1));
    float2 jitter = float2(h & 65535, h >> 16) / 65536.0;
    float2 position = (float2(s & 1, s >> 1) + jitter) * 0.5;
    int2 p = min(int2((float2(cell.xy) + position) * sourceSize / float2(256, 128)),
                 int2(sourceSize) - 1);
    float2 uv = (float2(p) + 0.5) / sourceSize;
    float3 a = loadReference(p);
    float3 b = sampleDecoded(uv);
    float3 d = a - b;
    terms.x += dot(d, d) / 3;
    float dx = luma(loadReference(p + int2(1, 0)) - a) -
               luma(sampleDecoded(uv + float2(1, 0) / sourceSize) - b);
    float dy = luma(loadReference(p + int2(0, 1)) - a) -
               luma(sampleDecoded(uv + float2(0, 1) / sourceSize) - b);
    terms.y += (dx * dx + dy * dy) / 2;
  }
  partial[index] = terms / 4;
  GroupMemoryBarrierWithGroupSync();
  [unroll] for (uint stride = 128; stride > 0; stride >>= 1) {
    if (index < stride) partial[index] += partial[index + stride];
    GroupMemoryBarrierWithGroupSync();
  }
  if (index == 0) result[group.y * 16 + group.x] = partial[0] / 256;
}
)";

}  // namespace pelmar
