/*
 * Finds and sets up a Media Foundation encoder for one stream format. `open_stream_transform`
 * lists the candidates, then opens, binds and configures them one after another until one gets
 * through; a failure is logged and the next one tried. The order inside `configure` matters: delay
 * and rate settings, then the media types, then what has to be repeated after them, and then the
 * viewer's settings. `SettingMemory` belongs to the caller and carries those settings from one
 * transform to the next.
 */
#include "video/encode/stream_transform.h"

#include <format>

#include "base/check.h"
#include "base/trace.h"
#include "video/encode/codec_properties.h"
#include "video/encode/encoder_candidates.h"

namespace pelmar {
namespace {

constexpr std::size_t kMaxReportedCandidates = 8;
constexpr std::size_t kMaxReportedErrorBytes = 256;
constexpr int kKeyFrameIntervalSeconds = 2;

// A codec setting that is turned on for NVIDIA's HEVC encoder alone.
constexpr GUID kNvidiaHevcSwitch = {
    0x8f347dee, 0xcb0d, 0x49ba, {0xb4, 0x62, 0xdb, 0x69, 0x27, 0xee, 0x21, 0x01}};

// A setting that an encoder may refuse without being ruled out.
struct RateSetting {
  const char* name;
  GUID id;
  std::uint32_t value;
  // The answer from before the media types were set; a failure here is what makes
  // `repeat_for_qualcomm` try again.
  HRESULT firstAnswer = S_OK;
};

const GUID& input_subtype(const StreamFormat& format) {
  return format.pq          ? MFVideoFormat_P010
         : format.chroma444 ? MFVideoFormat_AYUV
                            : MFVideoFormat_NV12;
}

// Tests `pq` before `chroma444`, as `input_subtype` does, so that an HEVC profile fits the pixel
// format: with both set, the stream is P010 and Main 10. H.264 is Baseline whatever the wishes.
UINT32 profile_of(const StreamFormat& format) {
  constexpr UINT32 kH264Baseline = 66, kHevcMain = 1, kHevcMain10 = 2, kHevcMain444 = 6;
  if (format.codec == VideoCodec::h264) return kH264Baseline;
  return format.pq ? kHevcMain10 : format.chroma444 ? kHevcMain444 : kHevcMain;
}

// Hardware that cannot do without delay is of no use; software is the last resort either way.
void remove_delay(EncoderTransform& transform, bool software) {
  // Throws for hardware, which makes `open_stream_transform` go on to the next candidate; in
  // software the same failure is passed over.
  const auto insist = [&](HRESULT result, std::string_view step) {
    if (!software) check_hr(result, step);
  };
  if (software) transform.turnOn(CODECAPI_AVEncCommonLowLatency);
  insist(transform.turnOn(CODECAPI_AVLowLatencyMode), "Low-latency hardware setting");
  const HRESULT support = transform.isSupported(CODECAPI_AVEncMPVDefaultBPictureCount);
  // E_NOTIMPL is let through: an encoder that does not know the B-picture control is kept. Another
  // failure of the query rules hardware out.
  if (support == S_OK) {
    insist(transform.setNumber(CODECAPI_AVEncMPVDefaultBPictureCount, 0),
           "Encoder B-picture setting");
  } else if (support != E_NOTIMPL) {
    insist(support, "Query B-picture control");
  }
}

void set_types(EncoderTransform& transform, const StreamFormat& format) {
  // Bound by position: `fps` and `bitrate` are both int, so changing their order in
  // `StreamParameters` would swap them here without a compile error.
  const auto& [size, fps, bitrate] = format.parameters;
  const auto output = make_video_type(output_subtype(format.codec), size, fps, format.pq);
  check_hr(output->SetUINT32(MF_MT_AVG_BITRATE, bitrate), "Bitrate");
  check_hr(output->SetUINT32(MF_MT_MPEG2_PROFILE, profile_of(format)), "Video encoder profile");
  // The output type goes first, since Media Foundation's video encoders commonly take an input
  // type only once the output is known.
  check_hr(transform->SetOutputType(0, output.Get(), 0), "Encoder output format");
  const auto input = make_video_type(input_subtype(format), size, fps, format.pq);
  check_hr(transform->SetInputType(0, input.Get(), 0), "GPU encoder input format");
}

// Qualcomm's encoder takes some settings only once its types are set. A viewer's own choice of
// mode or key interval is not overwritten.
void repeat_for_qualcomm(EncoderTransform& transform, std::span<const RateSetting> settings,
                         const SettingValues& overrides) {
  for (const RateSetting& setting : settings) {
    const bool chosen =
        (std::string_view(setting.name) == "mode" && overrides.contains("rateControl")) ||
        (std::string_view(setting.name) == "gop" && overrides.contains("gopFrames"));
    // Only settings refused the first time are sent again. The mean bitrate has no exemption, so
    // it is repeated even when there are overrides.
    if (FAILED(setting.firstAnswer) && !chosen) transform.setNumber(setting.id, setting.value);
  }
}

void trace_qualcomm_settings(EncoderTransform& transform, std::span<const RateSetting> settings,
                             const SettingValues& overrides) {
  std::string line =
      std::format("encoderSettings vendor=QCOM custom={}", overrides.empty() ? 0 : 1);
  for (const RateSetting& setting : settings) {
    // Reads what is in force now, while HR is still the first answer. At 60 fps a key interval
    // that was taken and kept gives `gopHR=0x0 gopRequested=120 gopRead=120`.
    const auto read = transform.number(setting.id);
    line += std::format(" {0}HR=0x{1:x} {0}Requested={2} {0}Read={3}", setting.name,
                        static_cast<std::uint32_t>(setting.firstAnswer), setting.value,
                        read ? std::to_string(*read) : "unknown");
  }
  append_connection_trace_line(line);
}

// What the driver chose for the advanced fields, and then the viewer's choices again.
void restore_advanced_settings(EncoderTransform& transform, SettingMemory& memory) {
  TransformProperties properties(*transform.settings());
  memory.defaults.clear();
  // Has to run before the overrides are written, or the viewer's choices would be remembered as
  // the driver's. Fields that the encoder does not support, or that cannot be read, get no
  // default.
  for (const std::string_view name : kAdvancedFields) {
    const CodecProperty property = *property_of_field(name);
    if (properties.supported(property) != CodecProperties::Answer::yes) continue;
    if (const auto value = properties.read(property)) memory.defaults[std::string(name)] = *value;
  }
  for (const auto& [name, value] : memory.overrides) {
    const CodecProperty property = *property_of_field(name);
    require(properties.write(property, value), "Saved advanced encoder setting unavailable");
  }
  // A second pass after all the writes, because one setting can change another that was written
  // earlier. A value that did not hold rules the candidate out.
  for (const auto& [name, value] : memory.overrides) {
    require(properties.read(*property_of_field(name)) == value,
            "Advanced encoder settings conflict");
  }
}

void configure(EncoderTransform& transform, const StreamFormat& format, SettingMemory& memory) {
  transform.openSettings();
  remove_delay(transform, format.route == EncoderRoute::software);
  RateSetting rateSettings[] = {
      {"mode", CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR},
      {"bps", CODECAPI_AVEncCommonMeanBitRate, static_cast<UINT32>(format.parameters.bitrate)},
      {"gop", CODECAPI_AVEncMPVGOPSize,
       static_cast<UINT32>(format.parameters.fps * kKeyFrameIntervalSeconds)}};
  for (RateSetting& setting : rateSettings) {
    setting.firstAnswer = transform.setNumber(setting.id, setting.value);
  }
  // The vendor is that of the capture's GPU, so it says nothing about an encoder on another
  // adapter or in software; zero switches the vendor steps off there.
  const std::uint32_t vendor = format.route == EncoderRoute::captureGpu ? format.captureVendor : 0;
  if (vendor == kNvidiaVendor && format.codec == VideoCodec::hevc &&
      transform.isSupported(kNvidiaHevcSwitch) == S_OK) {
    transform.setNumber(kNvidiaHevcSwitch, 1);
  }
  set_types(transform, format);
  if (vendor == kQualcommVendor) repeat_for_qualcomm(transform, rateSettings, memory.overrides);
  restore_advanced_settings(transform, memory);
  transform.readName();
  if (vendor == kQualcommVendor) trace_qualcomm_settings(transform, rateSettings, memory.overrides);
}

EncoderCandidates find_candidates(const StreamFormat& format, ID3D11Device* device) {
  const GUID& input = input_subtype(format);
  const GUID& output = output_subtype(format.codec);
  EncoderCandidates candidates =
      device ? hardware_encoders(*device, input, output, "Enumerate GPU video encoders")
             : software_encoders(input, output);
  // An empty list ends here with a log line and an exception, so the caller's loop has at least
  // one candidate.
  if (!candidates.empty()) return candidates;
  logEncoderStart(format, EncoderStartResult::noTransform, MF_E_TOPO_CODEC_NOT_FOUND);
  throw std::runtime_error(format.codec == VideoCodec::h264 ? "No compatible H.264 encoder."
                                                            : "No compatible HEVC encoder.");
}

}  // namespace

const GUID& output_subtype(VideoCodec codec) {
  return codec == VideoCodec::h264 ? MFVideoFormat_H264 : MFVideoFormat_HEVC;
}

std::unique_ptr<EncoderTransform> open_stream_transform(const StreamFormat& format,
                                                        ID3D11Device* device,
                                                        IMFDXGIDeviceManager* manager,
                                                        SettingMemory& settings) {
  const EncoderCandidates candidates = find_candidates(format, device);
  std::string summary;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    // A lost adapter would fail the remaining candidates too. This check is outside the `try`, so
    // its exception ends the search.
    if (device && index > 0) {
      check_hr(device->GetDeviceRemovedReason(), "Encoder adapter unavailable");
    }
    try {
      auto transform = std::make_unique<EncoderTransform>(candidates[index]);
      if (manager) transform->bind(*manager);
      configure(*transform, format, settings);
      return transform;
    } catch (const std::exception& error) {
      const auto* failedCall = dynamic_cast<const WindowsOperationError*>(&error);
      logEncoderStart(format, EncoderStartResult::failed, failedCall ? failedCall->code() : E_FAIL);
      if (index < kMaxReportedCandidates) {
        summary += std::format(" [{}: {}]", index + 1,
                               std::string_view(error.what()).substr(0, kMaxReportedErrorBytes));
      }
    }
  }
  throw std::runtime_error("영상 인코더를 시작하지 못했어요." + summary);
}

}  // namespace pelmar
