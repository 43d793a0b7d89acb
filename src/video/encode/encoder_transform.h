#pragma once

#include <windows.h>

#include <codecapi.h>
#include <d3d11.h>
#include <icodecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/com.h"
#include "capture/capture_policy.h"
#include "decode/media_foundation/format_change_wait.h"

namespace pelmar {

// Media Foundation's unit of time.
using SampleTime = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

ComPtr<IMFDXGIDeviceManager> make_device_manager(ID3D11Device& device);
ComPtr<IMFMediaType> make_video_type(const GUID& subtype, PixelSize size, int fps, bool pq = false);
ComPtr<IMFMediaBuffer> wrap_surface(ID3D11Texture2D& texture, std::string_view step);
ComPtr<IMFSample> make_input_sample(IMFMediaBuffer& buffer, SampleTime time, SampleTime duration);
SampleTime encoded_time(IMFSample& sample);
// `use` gets the bytes while they are locked.
void read_encoded_bytes(IMFSample& sample, const std::function<void(ByteSpan)>& use);

// One activated Media Foundation encoder, shut down at the end. One thread at a time.
class EncoderTransform {
 public:
  enum class Drain { failed = -1, timedOut = 0, completed = 1 };

  explicit EncoderTransform(ComPtr<IMFActivate> candidate);
  EncoderTransform(const EncoderTransform&) = delete;
  EncoderTransform& operator=(const EncoderTransform&) = delete;
  ~EncoderTransform() { shutDown(); }

  // For a hardware encoder: makes it take the device's textures, and report by events.
  void bind(IMFDXGIDeviceManager& manager);
  // Comes before any use of the settings.
  void openSettings();

  IMFTransform* operator->() const { return transform_.Get(); }
  HRESULT isSupported(const GUID& setting) const { return settings_->IsSupported(&setting); }
  HRESULT setNumber(const GUID& setting, std::uint32_t value);
  HRESULT turnOn(const GUID& setting);
  std::optional<std::uint32_t> number(const GUID& setting) const;
  // Null until `openSettings`.
  ICodecAPI* settings() const { return settings_.Get(); }
  // The name that the encoder's registration gives it, once `readName` has found a usable one.
  const std::optional<std::string>& name() const { return name_; }
  void readName();

  void beginStreaming();
  // Takes the waiting events, and asks for an output that a change of format left unannounced for
  // too long. `onOutput` must call `takeOutput`.
  void handleEvents(const std::function<void()>& onOutput);
  // Whether a hardware encoder has asked for a frame.
  bool wantsInput() const { return inputCredits_ > 0; }
  // False when the encoder does not accept a frame now. `step` names any other failure.
  bool giveInput(IMFSample& sample, std::string_view step);
  // Returns what ProcessOutput returns.
  HRESULT takeOutput(PixelSize size, ComPtr<IMFSample>& sample);
  // After the new output type of a change of format is set. Returns the number of changes since
  // the last output.
  int formatChanged() { return formatChange_.changed(monotonic_now()); }
  // Whether `takeOutput`'s answer is the refusal that the contract foresees for an output asked
  // for before its announcement (FormatChangeWait).
  bool excusesRefusal(HRESULT result) {
    return result == E_UNEXPECTED && formatChange_.excusesRefusal();
  }

  Drain drain(Microseconds limit, const std::function<void()>& onOutput);
  void notify(MFT_MESSAGE_TYPE message) { transform_->ProcessMessage(message, 0); }
  // Returns whether it worked. May be repeated.
  bool shutDown();

 private:
  std::optional<MediaEventType> nextEvent();

  ComPtr<IMFActivate> candidate_;
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<ICodecAPI> settings_;
  std::optional<std::string> name_;
  int inputCredits_ = 0;
  FormatChangeWait formatChange_;
};

}  // namespace pelmar
