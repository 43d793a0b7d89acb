#include "capture/virtual_microphone.h"

#include <audioclient.h>

#include "audio/cable_endpoints.h"
#include "audio/endpoints.h"
#include "base/clock.h"
#include "base/com.h"
#include "base/error.h"

namespace pelmar {
namespace {

constexpr auto kFrameWait = std::chrono::seconds(4);
constexpr REFERENCE_TIME kRenderBuffer = 800'000;  // 80 ms in 100 ns units
// Automatic PCM conversion and default-quality sample-rate conversion.
constexpr DWORD kRenderFlags = 0x88000000;
constexpr UINT32 kFrameSamples = 320;
constexpr UINT32 kMaxPadding = 640;
constexpr int kCheckEvery = 50;
constexpr auto kProbeInterval = std::chrono::milliseconds(500);
constexpr int kQuietChecks = 3;

// Only one viewer's microphone plays at a time in the process.
std::mutex playing;

bool is_active(IMMDevice* endpoint) {
  DWORD state = 0;
  return endpoint && SUCCEEDED(endpoint->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
}

void microphone_endpoint_watch(std::weak_ptr<mic::DemandProbe> weak) {
  const ComApartment apartment;
  if (FAILED(apartment.result())) return;
  ComPtr<IMMDeviceEnumerator> enumerator;
  int quietChecks = kQuietChecks;
  while (!weak.expired()) {
    if (!enumerator && FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                               IID_PPV_ARGS(&enumerator)))) {
      return;
    }
    const ComPtr<IMMDevice> cable = find_cable_endpoint(enumerator.Get(), eCapture);
    bool demand = endpoint_has_foreign_capture(cable.Get());
    std::wstring looked = endpoint_id(cable.Get());
    for (const ERole role : {eConsole, eCommunications, eMultimedia}) {
      if (demand) break;
      const ComPtr<IMMDevice> endpoint = default_audio_endpoint(enumerator.Get(), eCapture, role);
      const std::wstring id = endpoint_id(endpoint.Get());
      if (id.empty() || id == looked) continue;
      looked = id;
      demand = endpoint_has_foreign_capture(endpoint.Get());
    }
    // Demand lasts until three checks in a row see nobody recording.
    quietChecks = demand ? 0 : std::min(quietChecks + 1, kQuietChecks);
    if (const auto probe = weak.lock()) {
      probe->state =
          static_cast<std::uint8_t>((cable ? 0 : 2) + (quietChecks < kQuietChecks ? 1 : 0));
      probe->lastUpdate = monotonic_microseconds();
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace

void run_mic_demand_probe(const std::weak_ptr<mic::DemandProbe>& probe) {
  // A failed watch leaves the probe's state to go stale, which reads as unknown.
  ignore_failure([&] { microphone_endpoint_watch(probe); });
}

void MicrophoneRing::push(std::span<const std::uint8_t, 320> frame) {
  if (count_ == kFrames) {
    head_ = (head_ + 1) % kFrames;
    --count_;
  }
  std::copy(frame.begin(), frame.end(), slots_[(head_ + count_) % kFrames].begin());
  ++count_;
}

std::optional<MicrophoneFrame> MicrophoneRing::pop() {
  if (count_ == 0) return std::nullopt;
  const MicrophoneFrame frame = slots_[head_];
  head_ = (head_ + 1) % kFrames;
  --count_;
  return frame;
}

std::int16_t decode_mu_law(std::uint8_t value) {
  const int inverted = ~value & 0xFF;
  const int exponent = (inverted >> 4) & 0x07;
  const int magnitude = ((((inverted & 0x0F) << 3) + 0x84) << exponent) - 0x84;
  return static_cast<std::int16_t>(inverted & 0x80 ? -magnitude : magnitude);
}

MicrophoneSession::~MicrophoneSession() {
  microphone_stop_flag();
  if (thread_.joinable()) thread_.join();
}

void MicrophoneSession::start() {
  thread_ = std::thread([this] { run_microphone_lookup(*this); });
}

void MicrophoneSession::microphone_stop_flag() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
    ring_.clear();
  }
  wake_.notify_all();
}

void MicrophoneSession::push(std::span<const std::uint8_t, 320> frame) {
  {
    const std::scoped_lock lock(mutex_);
    if (stopping_) return;
    ring_.push(frame);
  }
  wake_.notify_all();
}

std::optional<MicrophoneFrame> MicrophoneSession::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!wake_.wait_for(lock, limit, [&] { return ring_.size() > 0 || stopping_; }) || stopping_) {
    return std::nullopt;
  }
  return ring_.pop();
}

void run_virtual_microphone(MicrophoneSession& session) {
  const std::unique_lock alone(playing, std::try_to_lock);
  if (!alone.owns_lock()) return;

  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              IID_PPV_ARGS(&enumerator)))) {
    return;
  }
  const ComPtr<IMMDevice> input = find_cable_endpoint(enumerator.Get(), eRender);
  const ComPtr<IMMDevice> output = find_cable_endpoint(enumerator.Get(), eCapture);
  // With the cable's input as the PC's own output, the viewer would hear itself on the speakers.
  if (!input || !output || !cable_input_usable(enumerator.Get(), input.Get()) ||
      session.stopping_) {
    return;
  }

  ComPtr<IAudioClient> client;
  ComPtr<IAudioRenderClient> render;
  UINT32 bufferFrames = 0;
  const WAVEFORMATEX format = pcm16_format(2, 16'000);
  if (FAILED(input->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                             reinterpret_cast<void**>(client.GetAddressOf()))) ||
      FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kRenderFlags, kRenderBuffer, 0, &format,
                                nullptr)) ||
      FAILED(client->GetService(IID_PPV_ARGS(&render))) ||
      FAILED(client->GetBufferSize(&bufferFrames)) || bufferFrames < kFrameSamples) {
    return;
  }
  session.ready_ = true;

  std::optional<DefaultEndpointGuard> guard;
  int written = 0;
  int sinceCheck = 0;
  bool started = false;
  while (!session.stopping_) {
    const std::optional<MicrophoneFrame> frame = session.next(kFrameWait);
    if (!frame) break;
    if (++sinceCheck == kCheckEvery) {
      sinceCheck = 0;
      if (!is_active(output.Get()) || !cable_input_usable(enumerator.Get(), input.Get())) break;
    }
    UINT32 padding = 0;
    if (FAILED(client->GetCurrentPadding(&padding))) break;
    // Late frames are dropped rather than letting the delay grow.
    if (padding + kFrameSamples > bufferFrames || padding > kMaxPadding) continue;
    BYTE* data = nullptr;
    if (FAILED(render->GetBuffer(kFrameSamples, &data))) break;
    auto* samples = reinterpret_cast<std::int16_t*>(data);
    for (std::size_t index = 0; index < frame->size(); ++index) {
      samples[index * 2] = samples[index * 2 + 1] = decode_mu_law((*frame)[index]);
    }
    if (FAILED(render->ReleaseBuffer(kFrameSamples,
                                     session.stopping_ ? AUDCLNT_BUFFERFLAGS_SILENT : 0))) {
      break;
    }
    if (written < 2) ++written;
    // Playback starts once a frame or two are buffered, and only then does the cable become the
    // PC's microphone.
    if (!started && (written == 2 || (written == 1 && bufferFrames < kMaxPadding))) {
      started = true;
      if (!session.stopping_ && FAILED(client->Start())) break;
      guard.emplace(snapshot_default_endpoints(enumerator, eCapture));
      if (session.stopping_ || !guard->makeDefault(output.Get())) break;
      if (!session.stopping_) label_virtual_microphone(enumerator.Get(), output.Get());
    }
  }
  client->Stop();
  client->Reset();
  if (guard) guard->restore(false);
}

void run_microphone_lookup(MicrophoneSession& session) {
  {
    const ComApartment apartment;
    if (SUCCEEDED(apartment.result())) {
      try {
        run_virtual_microphone(session);
      } catch (...) {
        // Rendering ends quietly; the channel is closed at the next re-evaluation.
      }
    }
  }
  session.finished_ = true;
}

std::shared_ptr<mic::DemandProbe> make_demand_probe() {
  auto probe = std::make_shared<mic::DemandProbe>();
  std::thread(run_mic_demand_probe, std::weak_ptr(probe)).detach();
  return probe;
}

std::uint8_t demand_state(const mic::DemandProbe* probe, std::int64_t nowUs) {
  constexpr std::int64_t kFreshUs = 3'000'000;
  if (!probe) return mic::DemandProbe::kUnknown;
  const std::int64_t updated = probe->lastUpdate;
  return updated != 0 && nowUs - updated <= kFreshUs ? probe->state.load()
                                                     : mic::DemandProbe::kUnknown;
}

}  // namespace pelmar
