#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace pelmar {

// One 20 ms frame of the viewer's microphone: 320 samples of 16 kHz mono, G.711 mu-law.
using MicrophoneFrame = std::array<std::uint8_t, 320>;

// The newest three frames; the oldest goes when a fourth arrives.
class MicrophoneRing {
 public:
  static constexpr std::size_t kFrames = 3;

  void push(std::span<const std::uint8_t, 320> frame);
  std::optional<MicrophoneFrame> pop();
  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }

 private:
  std::array<MicrophoneFrame, kFrames> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

std::int16_t decode_mu_law(std::uint8_t value);

// Plays one viewer's microphone into the virtual cable's input on a thread of its own, and makes
// the cable's output the PC's default recording device while it plays. The peer thread feeds it.
class MicrophoneSession {
 public:
  MicrophoneSession() = default;
  MicrophoneSession(const MicrophoneSession&) = delete;
  MicrophoneSession& operator=(const MicrophoneSession&) = delete;
  // Stops and joins the thread, which restores the default devices first.
  ~MicrophoneSession();

  // Throws std::system_error when no thread can be made.
  void start();
  // Never waits.
  void microphone_stop_flag();
  void push(std::span<const std::uint8_t, 320> frame);

  // The cable's input is open and takes frames.
  bool ready() const { return ready_; }
  bool finished() const { return finished_; }

 private:
  friend void run_virtual_microphone(MicrophoneSession& session);
  friend void run_microphone_lookup(MicrophoneSession& session);

  // Waits for a frame at most `limit`; empty on time-out or stop.
  std::optional<MicrophoneFrame> next(std::chrono::milliseconds limit);

  std::mutex mutex_;
  std::condition_variable wake_;
  MicrophoneRing ring_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> ready_ = false;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

namespace mic {

// Whether some program records from the cable or from a default microphone, so that the viewer's
// microphone is worth sending. Written by its watch thread, read by the peer thread.
struct DemandProbe {
  static constexpr std::uint8_t kUnknown = 6;

  // Monotonic microseconds of the last check; 0 before the first.
  std::atomic<std::int64_t> lastUpdate = 0;
  // Bit 0: another program records. Bit 1: there is no cable.
  std::atomic<std::uint8_t> state = 0;
};

}  // namespace mic

// The body of the probe's watch thread; what fails in the watch ends the thread quietly.
void run_mic_demand_probe(const std::weak_ptr<mic::DemandProbe>& probe);

// Starts the probe's watch thread, which ends within 500 ms of the last owner's release.
std::shared_ptr<mic::DemandProbe> make_demand_probe();

// The byte to tell the viewer: the probe's state while it is fresh, else 6.
std::uint8_t demand_state(const mic::DemandProbe* probe, std::int64_t nowUs);

}  // namespace pelmar
