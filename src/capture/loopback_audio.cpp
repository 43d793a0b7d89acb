#include "capture/loopback_audio.h"

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>

#include <cstring>

#include "api/make_ref_counted.h"
#include "audio/endpoints.h"
#include "base/com.h"
#include "base/error.h"
#include "base/trace.h"
#include "capture/audio_output_isolation.h"
#include "capture/loopback_chunks.h"

namespace pelmar {
namespace {

constexpr REFERENCE_TIME kBufferDuration = 200'000;  // 20 ms in 100 ns units
constexpr std::int64_t kTickNs = 10'000'000;
constexpr std::int64_t kBehindNs = 20'000'000;
constexpr std::int64_t kEndpointCheckNs = 250'000'000;
constexpr int kMaxPacketsPerTick = 16;
constexpr auto kFailureWaitPeriod = std::chrono::milliseconds(25);
// Loopback, automatic PCM conversion and default-quality sample-rate conversion.
constexpr DWORD kLoopbackFlags = 0x88020000;

void check(HRESULT result, const char* step) {
  if (FAILED(result)) throw AudioEndpointError(step, static_cast<std::uint32_t>(result));
}

std::wstring endpoint_identity(IMMDevice* endpoint, const char* step) {
  ComMemory<wchar_t*> identity;
  check(endpoint->GetId(identity.put()), step);
  return identity.get() ? identity.get() : L"";
}

ComPtr<IMMDevice> default_output(IMMDeviceEnumerator* enumerator, const char* step) {
  ComPtr<IMMDevice> endpoint;
  check(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint), step);
  return endpoint;
}

void sleep_until_ns(std::int64_t deadlineNs) {
  const std::int64_t left = deadlineNs - performance_counter_ns();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

// Stops the client and clears the published identity however the run ends.
struct RunEnd {
  ~RunEnd() {
    if (client) client->Stop();
    if (published) audio.publishIdentity({});
  }
  LoopbackAudio& audio;
  IAudioClient* client = nullptr;
  bool published = false;
};

}  // namespace

std::int64_t performance_counter_ns() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  // Whole seconds and the rest apart, so that the product cannot overflow.
  return counter.QuadPart / frequency * 1'000'000'000 +
         counter.QuadPart % frequency * 1'000'000'000 / frequency;
}

// One capture run after another until stop; a failure waits and tries again.
void run_loopback_capture(LoopbackAudio& audio, std::stop_token stop) {
  DWORD taskIndex = 0;
  const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  LoopbackFailures failures;
  LoopbackChunker chunker;
  while (!stop.stop_requested()) {
    try {
      const ComApartment apartment;
      ComPtr<IMMDeviceEnumerator> enumerator;
      check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                             IID_PPV_ARGS(&enumerator)),
            "Audio devices");
      const ComPtr<IMMDevice> endpoint = default_output(enumerator.Get(), "System audio output");
      const std::wstring identity = endpoint_identity(endpoint.Get(), "Audio output identity");
      ComPtr<IAudioClient> client;
      check(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                               reinterpret_cast<void**>(client.GetAddressOf())),
            "System loopback audio");
      const WAVEFORMATEX format = pcm16_format(2, 48'000);
      check(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags, kBufferDuration, 0,
                               &format, nullptr),
            "48 kHz stereo loopback");
      ComPtr<IAudioCaptureClient> capture;
      check(client->GetService(IID_PPV_ARGS(&capture)), "Loopback capture service");
      check(client->Start(), "Start system audio");
      RunEnd end{audio, client.Get()};
      if (audio.control_) {
        audio.publishIdentity(output_identity_utf8(identity));
        end.published = true;
      }
      trace_event(ConnectionEvent::audioOutputReady, 0);

      chunker.reset();
      const std::int64_t anchor = performance_counter_ns();
      std::int64_t nextEndpointCheck = anchor + kEndpointCheckNs;
      std::int64_t deadline = anchor;
      while (!stop.stop_requested()) {
        std::int64_t now = performance_counter_ns();
        if (now >= nextEndpointCheck) {
          const ComPtr<IMMDevice> current =
              default_output(enumerator.Get(), "System audio output changed");
          // A new default output ends the run; the next one captures it.
          if (endpoint_identity(current.Get(), "System audio output changed") != identity) break;
          nextEndpointCheck = now + kEndpointCheckNs;
        }

        UINT32 packetSize = 0;
        check(capture->GetNextPacketSize(&packetSize), "Audio packet size");
        for (int packets = 0;
             packetSize != 0 && packets < kMaxPacketsPerTick && !stop.stop_requested(); ++packets) {
          BYTE* data = nullptr;
          UINT32 frames = 0;
          DWORD flags = 0;
          UINT64 devicePosition = 0;
          UINT64 counterPosition = 0;
          check(capture->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition),
                "System audio packet");
          const bool silent = flags & AUDCLNT_BUFFERFLAGS_SILENT;
          chunker.add(
              {.samples = silent || !data ? std::span<const std::int16_t>()
                                          : std::span(reinterpret_cast<const std::int16_t*>(data),
                                                      std::size_t{frames} * 2),
               .frames = frames,
               .silent = silent || !data,
               .discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0,
               .timestampError = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0,
               .counterPosition = counterPosition},
              performance_counter_ns());
          check(capture->ReleaseBuffer(frames), "Release audio packet");
          check(capture->GetNextPacketSize(&packetSize), "Next audio packet");
        }

        now = performance_counter_ns();
        const LoopbackChunk chunk = chunker.take(now);
        audio.deliver(chunk.samples, chunk.stampNs, now);
        failures.delivered(now, anchor);

        deadline += kTickNs;
        if (deadline < now - kBehindNs) {
          // Catching up would send a burst; a late thread starts its schedule again.
          chunker.reset();
          deadline = now;
        }
        sleep_until_ns(deadline);
      }
      chunker.reset();
    } catch (const std::exception& error) {
      const auto* endpointError = dynamic_cast<const AudioEndpointError*>(&error);
      const bool quiet = endpointError && is_quiet_audio_failure(endpointError->code);
      if (stop.stop_requested()) break;
      int periods = 0;
      if (failures.fail(periods)) {
        trace_event(ConnectionEvent::audioOutputRecovering, 0);
        if (!quiet && audio.reportFailure_)
          ignore_failure([&] { audio.reportFailure_(error.what()); });
      }
      for (int period = 0; period < periods && !stop.stop_requested(); ++period) {
        std::this_thread::sleep_for(kFailureWaitPeriod);
      }
    }
  }
  audio.recording_ = false;
  if (task) AvRevertMmThreadCharacteristics(task);
}

LoopbackAudio::LoopbackAudio(FailureReporter reportFailure,
                             std::shared_ptr<AudioOutputControl> control, PermissionCheck permitted,
                             PcmSink sink)
    : reportFailure_(std::move(reportFailure)),
      permitted_(std::move(permitted)),
      sink_(std::move(sink)),
      control_(std::move(control)) {}

LoopbackAudio::~LoopbackAudio() {
  audioOutput_.request_stop();
  capture_.request_stop();
  if (capture_.joinable()) capture_.join();
  if (audioOutput_.joinable()) audioOutput_.join();
  publishIdentity({});
  recording_ = false;
}

bool LoopbackAudio::permitted() const {
  if (!permitted_) return true;
  try {
    return permitted_();
  } catch (...) {
    return false;
  }
}

void LoopbackAudio::publishIdentity(const std::string& identity) {
  if (control_) control_->setOutputIdentity(identity);
}

void LoopbackAudio::deliver(std::span<const std::int16_t> samples, std::int64_t stampNs,
                            std::int64_t nowNs) {
  const std::scoped_lock lock(mutex_);
  if (sink_) {
    if (permitted()) sink_(samples, stampNs / 1'000);
    return;
  }
  if (!transport_) return;
  uint32_t newMicLevel = 0;
  transport_->RecordedDataIsAvailable(samples.data(), LoopbackChunk::kFrames, 4, 2, 48'000,
                                      loopback_delay_ms(nowNs, stampNs), 0, 0, false, newMicLevel,
                                      stampNs);
}

int32_t LoopbackAudio::StartRecording() {
  if (!permitted()) {
    StopRecording();
    return 0;
  }
  if (recording_) return 0;
  StopRecording();
  recording_ = true;
  if (control_) {
    audioOutput_ = std::jthread(
        [control = control_](std::stop_token stop) { run_audio_output(stop, control); });
  }
  capture_ = std::jthread([this](std::stop_token stop) { run_loopback_capture(*this, stop); });
  return 0;
}

int32_t LoopbackAudio::StopRecording() {
  audioOutput_.request_stop();
  capture_.request_stop();
  if (capture_.joinable()) capture_.join();
  // The isolation thread undoes what it applied before it ends.
  if (audioOutput_.joinable()) audioOutput_.join();
  publishIdentity({});
  recording_ = false;
  return 0;
}

bool LoopbackAudio::Recording() const { return recording_; }

int32_t LoopbackAudio::ActiveAudioLayer(AudioLayer* audioLayer) const {
  *audioLayer = kWindowsCoreAudio;
  return 0;
}

int32_t LoopbackAudio::RegisterAudioCallback(webrtc::AudioTransport* audioCallback) {
  const std::scoped_lock lock(mutex_);
  transport_ = audioCallback;
  return 0;
}

int32_t LoopbackAudio::Init() {
  initialized_ = true;
  return 0;
}

int32_t LoopbackAudio::Terminate() {
  StopRecording();
  initialized_ = false;
  return 0;
}

bool LoopbackAudio::Initialized() const { return initialized_; }
int16_t LoopbackAudio::PlayoutDevices() { return 0; }
int16_t LoopbackAudio::RecordingDevices() { return 1; }

int32_t LoopbackAudio::PlayoutDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                                         char guid[webrtc::kAdmMaxGuidSize]) {
  if (name) name[0] = '\0';
  if (guid) guid[0] = '\0';
  return -1;
}

int32_t LoopbackAudio::RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                                           char guid[webrtc::kAdmMaxGuidSize]) {
  return PlayoutDeviceName(index, name, guid);
}

int32_t LoopbackAudio::SetPlayoutDevice(uint16_t) { return -1; }
int32_t LoopbackAudio::SetPlayoutDevice(WindowsDeviceType) { return -1; }
int32_t LoopbackAudio::SetRecordingDevice(uint16_t) { return 0; }
int32_t LoopbackAudio::SetRecordingDevice(WindowsDeviceType) { return 0; }

int32_t LoopbackAudio::PlayoutIsAvailable(bool* available) {
  *available = false;
  return 0;
}

int32_t LoopbackAudio::InitPlayout() { return -1; }
bool LoopbackAudio::PlayoutIsInitialized() const { return false; }

int32_t LoopbackAudio::RecordingIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t LoopbackAudio::InitRecording() {
  recordingInitialized_ = true;
  return 0;
}

bool LoopbackAudio::RecordingIsInitialized() const { return recordingInitialized_; }
int32_t LoopbackAudio::StartPlayout() { return -1; }
int32_t LoopbackAudio::StopPlayout() { return -1; }
bool LoopbackAudio::Playing() const { return false; }
int32_t LoopbackAudio::InitSpeaker() { return -1; }
bool LoopbackAudio::SpeakerIsInitialized() const { return false; }
int32_t LoopbackAudio::InitMicrophone() { return 0; }
bool LoopbackAudio::MicrophoneIsInitialized() const { return initialized_; }

namespace {

int32_t answer(bool* out, bool value, int32_t result = 0) {
  *out = value;
  return result;
}

int32_t answer_zero(uint32_t* out) {
  *out = 0;
  return -1;
}

}  // namespace

int32_t LoopbackAudio::SpeakerVolumeIsAvailable(bool* available) {
  return answer(available, false);
}
int32_t LoopbackAudio::SetSpeakerVolume(uint32_t) { return -1; }
int32_t LoopbackAudio::SpeakerVolume(uint32_t* volume) const { return answer_zero(volume); }
int32_t LoopbackAudio::MaxSpeakerVolume(uint32_t* volume) const { return answer_zero(volume); }
int32_t LoopbackAudio::MinSpeakerVolume(uint32_t* volume) const { return answer_zero(volume); }
int32_t LoopbackAudio::MicrophoneVolumeIsAvailable(bool* available) {
  return answer(available, false);
}
int32_t LoopbackAudio::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t LoopbackAudio::MicrophoneVolume(uint32_t* volume) const { return answer_zero(volume); }
int32_t LoopbackAudio::MaxMicrophoneVolume(uint32_t* volume) const { return answer_zero(volume); }
int32_t LoopbackAudio::MinMicrophoneVolume(uint32_t* volume) const { return answer_zero(volume); }
int32_t LoopbackAudio::SpeakerMuteIsAvailable(bool* available) { return answer(available, false); }
int32_t LoopbackAudio::SetSpeakerMute(bool) { return -1; }
int32_t LoopbackAudio::SpeakerMute(bool* enabled) const { return answer(enabled, false); }
int32_t LoopbackAudio::MicrophoneMuteIsAvailable(bool* available) {
  return answer(available, false);
}
int32_t LoopbackAudio::SetMicrophoneMute(bool) { return -1; }
int32_t LoopbackAudio::MicrophoneMute(bool* enabled) const { return answer(enabled, false); }
int32_t LoopbackAudio::StereoPlayoutIsAvailable(bool* available) const {
  return answer(available, false);
}
int32_t LoopbackAudio::SetStereoPlayout(bool) { return -1; }
int32_t LoopbackAudio::StereoPlayout(bool* enabled) const { return answer(enabled, false); }
int32_t LoopbackAudio::StereoRecordingIsAvailable(bool* available) const {
  return answer(available, true);
}
int32_t LoopbackAudio::SetStereoRecording(bool enable) { return enable ? 0 : -1; }
int32_t LoopbackAudio::StereoRecording(bool* enabled) const { return answer(enabled, true); }

int32_t LoopbackAudio::PlayoutDelay(uint16_t* delayMS) const {
  *delayMS = 0;
  return 0;
}

bool LoopbackAudio::BuiltInAECIsAvailable() const { return false; }
bool LoopbackAudio::BuiltInAGCIsAvailable() const { return false; }
bool LoopbackAudio::BuiltInNSIsAvailable() const { return false; }
int32_t LoopbackAudio::EnableBuiltInAEC(bool) { return -1; }
int32_t LoopbackAudio::EnableBuiltInAGC(bool) { return -1; }
int32_t LoopbackAudio::EnableBuiltInNS(bool) { return -1; }
int32_t LoopbackAudio::GetPlayoutUnderrunCount() const { return -1; }
std::optional<webrtc::AudioDeviceModule::Stats> LoopbackAudio::GetStats() const { return {}; }

webrtc::scoped_refptr<webrtc::AudioDeviceModule> make_loopback_audio(
    LoopbackAudio::FailureReporter reportFailure, std::shared_ptr<AudioOutputControl> control,
    LoopbackAudio::PermissionCheck permitted, LoopbackAudio::PcmSink sink) {
  return webrtc::make_ref_counted<LoopbackAudio>(std::move(reportFailure), std::move(control),
                                                 std::move(permitted), std::move(sink));
}

}  // namespace pelmar
