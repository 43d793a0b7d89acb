#pragma once

#include "video/encode/stream_format.h"
#include "video/video_config.h"

namespace pelmar {

struct EncoderWish {
  bool separateAdapter = false;
  bool software = false;
};

// How far a session has retreated from HEVC on the capture's GPU. Peer thread only.
class EncoderChoice {
 public:
  explicit EncoderChoice(const ScreenTerms& terms)
      : terms_(&terms), alternateEncoderInUse_(terms.alternateEncoderPreferred) {}

  VideoCodec codec() const { return alternateEncoderInUse_ ? VideoCodec::h264 : VideoCodec::hevc; }

  // False when the viewer cannot take H.264, or gets it already.
  bool switchToAlternate() {
    return terms_->alternateEncoderAllowed && !std::exchange(alternateEncoderInUse_, true);
  }

  // Qualcomm's encoders fail at run time, so a session steps down to H.264 and then to software.
  // False when there is no step left.
  bool stepDownOnQualcomm() {
    if (!terms_->alternateEncoderAllowed || qualcommFallbackStage_ == Stage::software) return false;
    const bool wasH264 = alternateEncoderInUse_ || qualcommFallbackStage_ == Stage::h264;
    qualcommFallbackStage_ = wasH264 ? Stage::software : Stage::h264;
    return true;
  }

  void noteStartFailureOnQualcomm() {
    if (qualcommFallbackStage_ == Stage::h264) stepDownOnQualcomm();
  }

  // May lower `config` to what a software encoder can keep up with.
  StreamEncoderOptions choose(EncoderWish wish, std::uint32_t vendor, bool displayIsHdr,
                              VideoConfig& config) {
    if (vendor == kQualcommVendor && qualcommFallbackStage_ != Stage::none) {
      alternateEncoderInUse_ = true;
      wish.software |= qualcommFallbackStage_ == Stage::software;
      if (wish.software && !config.settingsFixed) config.limitSizeAndRate();
    }
    const bool s2 = terms_->sendPath == SendPath::s2;
    return {.codec = codec(),
            .strictTimestamps = terms_->adaptive || s2,
            .syntheticTimeline = s2,
            .chroma444 = terms_->chroma444Wanted && !alternateEncoderInUse_,
            .pq = terms_->hdrPQAccepted && displayIsHdr && !alternateEncoderInUse_ &&
                  !wish.software && !wish.separateAdapter,
            .separateAdapter = wish.separateAdapter,
            .software = wish.software};
  }

 private:
  enum class Stage { none, h264, software };

  const ScreenTerms* terms_;
  bool alternateEncoderInUse_;
  Stage qualcommFallbackStage_ = Stage::none;
};

}  // namespace pelmar
