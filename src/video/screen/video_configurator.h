#pragma once

#include "video/screen/deferred_request.h"
#include "video/screen/screen_recovery.h"
#include "video/screen/video_request.h"

namespace pelmar {

// Carries out the viewer's changes of quality and display, and undoes one that fails. Peer thread
// only.
class VideoConfigurator final : public DeferredRequestKind {
 public:
  VideoConfigurator(const ScreenTerms& terms, ScreenHost& host, ScreenStream& stream,
                    ScreenRecovery& recovery, DisplayServices& displays, DeferredRequest& deferred)
      : terms_(terms),
        host_(host),
        stream_(stream),
        recovery_(recovery),
        displays_(displays),
        deferred_(deferred) {}

  void configureVideo(const Json& request);
  // A request that comes while a comparison run holds the encoder is refused, since the run's end
  // would put the old settings back over it.
  void watchComparison(std::function<bool()> active) { comparisonActive_ = std::move(active); }
  // Both answer the request of either kind that is waiting for its turn, and forget it.
  void dropDeferredRequest() { deferred_.dropDeferredRequest(); }
  void cancelConfiguration(std::string_view requestID, std::string_view epoch);

  // {"fields": {...}} with the encoder's settings and the sender's.
  Json advancedSettings();
  bool hasDeferredRequest() const { return !deferred_.request().is_null(); }

 private:
  std::wstring capturedDevice() const { return stream_.output().gpu->outputDesc().DeviceName; }
  std::optional<std::wstring> findDisplay(std::uint32_t id) const;
  void applyAdvanced(const Json& request, const VideoRequest::AdvancedSetting& setting);
  Json changeSenderSetting(const VideoRequest::AdvancedSetting& setting);
  void runDeferred(const Json& request) override { configureVideo(request); }
  void answerDeferred(const Json& request, std::string_view status,
                      std::string_view result) override {
    answerConfiguration(request, status, result);
  }

  void restart(const Json& request, const VideoConfig& config, const std::wstring& device);
  void moveTo(std::shared_ptr<GpuDevice> gpu);
  void rollBack(const Json& request, const VideoConfig& config, std::shared_ptr<GpuDevice> gpu);
  void settleOnNewDisplay();

  void reject(const Json& request, std::string_view result) {
    answerConfiguration(request, "rejected", result);
  }
  void answerConfiguration(const Json& request, std::string_view status, std::string_view result,
                           Json advancedVideo = nullptr);
  Json describeConfiguration() const;

  const ScreenTerms& terms_;
  ScreenHost& host_;
  ScreenStream& stream_;
  ScreenRecovery& recovery_;
  DisplayServices& displays_;
  DeferredRequest& deferred_;
  std::function<bool()> comparisonActive_;
};

}  // namespace pelmar
