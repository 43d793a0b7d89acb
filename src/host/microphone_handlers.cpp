/*
 * Implements the host's end of the two microphone channels. One handler runs a handshake and then
 * pushes the viewer's frames into a MicrophoneSession; the other watches a demand probe and
 * reports its state. Both borrow their DataLink, so the link must outlive them, and both depend on
 * a regular tick: it sends the answers, and a false result tells the owner to drop the handler.
 */
#include "host/microphone_handlers.h"

#include "base/clock.h"
#include "capture/virtual_microphone.h"

namespace pelmar {
namespace {

constexpr Microseconds kSilenceLimit = std::chrono::seconds(4);
constexpr Microseconds kAcknowledgeInterval = std::chrono::seconds(1);
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kReady = 0x01;
constexpr std::uint8_t kStillReceiving = 0x02;

// The viewer starts with 0x01, waits for the host's 0x01, then sends 320-byte frames. Anything
// else closes the channel. Peer thread only.
class MicrophoneChannel final : public MicrophoneHandler {
 public:
  MicrophoneChannel(DataLink& link, const HostSystem& system)
      : link_(link), system_(system), lastMessage_(system.now()) {}

  ~MicrophoneChannel() override {
    if (!closed_) close();
  }

  void receive(ByteSpan message) override {
    if (closed_) return;
    // This is the right as of the last tick; receive does not look it up itself.
    if (!allowed_) return close();
    lastMessage_ = system_.now();
    if (!session_) {
      if (message.size() != 1 || message[0] != kStart) return close();
      // Stored before start, so that close can still flag the session if start throws.
      session_ = std::make_unique<MicrophoneSession>();
      try {
        session_->start();
      } catch (...) {
        close();
      }
      return;
    }
    // A frame counts only after tick has sent 0x01. One that arrives earlier breaks the handshake,
    // even if its size is right.
    if (!acknowledged_ || message.size() != std::tuple_size_v<MicrophoneFrame> ||
        session_->finished()) {
      return close();
    }
    session_->push(message.first<std::tuple_size_v<MicrophoneFrame>>());
  }

  void receiveText() override {
    if (!closed_) close();
  }

  bool tick(bool microphoneAllowed) override {
    allowed_ = microphoneAllowed;
    if (closed_) return false;
    if (!microphoneAllowed || system_.now() - lastMessage_ > kSilenceLimit ||
        (session_ && session_->finished())) {
      close();
      return false;
    }
    if (!session_ || !session_->ready()) return true;
    // Both times are those of messages, not of the clock, so a silent viewer gets no further
    // answers. If 0x01 answered a message at 0 s, a latest message at 0.9 s brings nothing and one
    // at 1.0 s brings 0x02.
    if (acknowledged_ && lastMessage_ - lastAcknowledged_ < kAcknowledgeInterval) return true;
    const std::uint8_t answer = acknowledged_ ? kStillReceiving : kReady;
    lastAcknowledged_ = lastMessage_;
    if (!link_.send(ByteSpan(&answer, 1))) {
      close();
      return false;
    }
    acknowledged_ = true;
    return true;
  }

  // Unlike close, this leaves the link alone, since its owner calls it once the link has finished.
  // The destructor then does not close the link either.
  void stop() override {
    closed_ = true;
    if (session_) session_->microphone_stop_flag();
  }

 private:
  void close() {
    closed_ = true;
    if (session_) session_->microphone_stop_flag();
    link_.close();
  }

  DataLink& link_;
  const HostSystem& system_;
  std::unique_ptr<MicrophoneSession> session_;
  TimePoint lastMessage_;
  TimePoint lastAcknowledged_;
  bool acknowledged_ = false;
  bool closed_ = false;
  // The channel was accepted only while the microphone was allowed.
  bool allowed_ = true;
};

// Sends one byte whenever the demand changes; reads nothing. Peer thread only.
class MicrophoneDemandChannel final : public MicrophoneHandler {
 public:
  explicit MicrophoneDemandChannel(DataLink& link) : link_(link) {}

  void receive(ByteSpan) override {}

  bool tick(bool microphoneAllowed) override {
    // Returning true keeps the handler until the link can carry its first byte.
    if (link_.state() == DataLink::State::connecting) return true;
    if (link_.isFinished()) return false;
    if (!microphoneAllowed) {
      probe_.reset();
    } else if (!probe_) {
      try {
        probe_ = make_demand_probe();
      } catch (...) {
        return false;
      }
    }
    const std::uint8_t state = demand_state(probe_.get(), monotonic_microseconds());
    // Since lastSent_ starts as kUnknown, nothing is sent until the state first differs from that.
    if (state == lastSent_) return true;
    if (!link_.send(ByteSpan(&state, 1))) return false;
    lastSent_ = state;
    return true;
  }

  void stop() override {}

 private:
  DataLink& link_;
  std::shared_ptr<mic::DemandProbe> probe_;
  std::uint8_t lastSent_ = mic::DemandProbe::kUnknown;
};

}  // namespace

std::unique_ptr<MicrophoneHandler> make_microphone_handler(DataLink& link,
                                                           const HostSystem& system) {
  return std::make_unique<MicrophoneChannel>(link, system);
}

std::unique_ptr<MicrophoneHandler> make_microphone_demand_handler(DataLink& link) {
  return std::make_unique<MicrophoneDemandChannel>(link);
}

}  // namespace pelmar
