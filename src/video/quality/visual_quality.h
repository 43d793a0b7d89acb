#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace pelmar {

// What the host wants measured now. A generation of 0 means nothing.
struct VisualQualityRequest {
  std::int64_t generation = 0;
  std::int32_t longEdge = 0;
  std::int32_t maxLongEdge = 0;
  // The captured frame, in pixels.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  // In bits a second.
  std::int32_t bitrate = 0;
  std::int32_t reserved = 0;
  // Bytes a frame: bitrate / 8 / fps.
  std::uint64_t frameBudget = 0;
  // When the request was made; in a window and its report, when its first frame was captured.
  std::int64_t startedAtUS = 0;
};

// Every field but the start time.
bool sameVisualQualityRequest(const VisualQualityRequest& a, const VisualQualityRequest& b);

struct VisualQualityRow {
  std::int32_t longEdge = 0;
  double colourError = 0;
  double gradientError = 0;
  std::uint64_t bytesPerFrame = 0;
  // The worst of the window's four frames.
  std::int64_t encodeUS = 0;
  std::int64_t decodeUS = 0;
};

struct VisualQualityReport {
  VisualQualityRequest request;
  std::array<VisualQualityRow, 3> rows{};
  std::uint32_t rowCount = 0;
  std::int64_t measuredAtUS = 0;
  bool complete = true;
};

// Supplied by the host; `admit`, `abandon` and `wantsMore` may be empty. None may call back into
// the encoder.
struct VisualQualityCallbacks {
  std::function<VisualQualityRequest(std::int64_t nowUS)> request;
  std::function<void(VisualQualityReport)> report;
  std::function<bool(const VisualQualityRequest&, std::int64_t nowUS)> admit;
  std::function<void(const VisualQualityRequest&)> abandon;
  std::function<bool(std::int64_t nowUS)> wantsMore;
};

inline constexpr std::int64_t kQualityRetryUS = 100'000;
inline constexpr std::int64_t kQualityFailurePauseUS = 30'000'000;
inline constexpr std::int64_t kQualityWindowSpacingUS = 6'000'000;
inline constexpr std::int64_t kQualityWindowMaxAgeUS = 500'000;
inline constexpr std::size_t kQualityWindowFrames = 4;

// When windows may start: at most two in any six seconds, and none before `notBefore`.
struct QualityWindowSchedule {
  std::array<std::int64_t, 2> starts{};
  std::int64_t notBefore = 0;
  std::uint32_t count = 0;

  bool allowsStart(std::int64_t nowUS) const;
  void recordStart(std::int64_t nowUS);
  // 0 when no window has started.
  std::int64_t latestStart() const;
};

// How a window that reached the measuring thread ended.
enum class QualityWindowOutcome { obsolete, reported, stopped, failed };

// When the next window may start after one that ended so.
std::int64_t qualityNotBefore(QualityWindowOutcome outcome, std::int64_t nowUS, bool wantsMore,
                              const QualityWindowSchedule& schedule);

// The long edges one window measures; 0 means none.
struct QualityCandidates {
  bool operator==(const QualityCandidates&) const = default;

  std::int32_t current = 0;
  std::int32_t lower = 0;
  std::int32_t alternative = 0;
};

// Chooses the long edges for successive windows, so that windows for one request try different
// alternatives.
class QualityCandidateChoice {
 public:
  QualityCandidates choose(const VisualQualityRequest& request);
  // A report for a window of this request is about to be delivered.
  void countReport(const VisualQualityRequest& window);
  // A window of this request failed: its alternative is skipped next time.
  void countFailure(const VisualQualityRequest& window);

  std::uint32_t rotation() const { return rotation_; }

 private:
  VisualQualityRequest request_;
  std::uint32_t rotation_ = 0;
  std::uint32_t reports_ = 0;
  std::int64_t latestCountedStart_ = 0;
};

struct QualityTargetSize {
  bool operator==(const QualityTargetSize&) const = default;

  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The picture size a window is encoded at for this long edge: scaled down, never up, and even.
QualityTargetSize qualityTargetSize(const VisualQualityRequest& request, std::int32_t longEdge);

// What a captured frame must be to serve as a reference. Throws "Unsupported quality reference".
void checkQualityReference(const VisualQualityRequest& request, std::int32_t width,
                           std::int32_t height, bool supportedFormat);

// The jitter seed of a window's comparison, from its first frame's capture time.
struct MetricOffset {
  float x = 0;
  float y = 0;
};
MetricOffset metricOffset(std::int64_t startedAtUS);

std::uint32_t metricMix(std::uint32_t value);
std::uint64_t splitMix64(std::uint64_t state);

// An 8-bit RGBA picture, rows without padding.
struct QualityPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ReconstructionErrors {
  double colour = 0;
  double gradient = 0;
};

// The comparison of the GPU metric, computed on the processor: on a 256 x 128 grid over the
// reference, four jittered samples a cell; the reconstruction, of any size, is sampled bilinearly.
ReconstructionErrors measureReconstruction(const QualityPicture& reference,
                                           const QualityPicture& reconstruction,
                                           MetricOffset offset);

// The HLSL of the same comparison.
extern const char kReconstructionMetricSource[];

}  // namespace pelmar
