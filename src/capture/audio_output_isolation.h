#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "capture/audio_output_control.h"

namespace pelmar {

// One change that isolation made to the default output, journalled before it is applied.
struct AudioOutputChange {
  enum class Kind : std::int32_t { mute = 0, level = 1 };

  Kind kind = Kind::mute;
  // The Core Audio endpoint identifier, UTF-8.
  std::string device;
  // Mute: 0, the output was not muted. Level: the master volume scalar found, below 1.
  double before = 0;
  // Always 1: muted, or the level at 100 %.
  double after = 1;

  bool operator==(const AudioOutputChange&) const = default;
};

struct AudioOutputState {
  bool muted = false;
  bool hardwareMute = false;
  bool hardwareVolume = false;
  float level = 0;
};

// One output's mute and level, and whether somebody else touched them since observation began.
class AudioOutputHardware {
 public:
  virtual ~AudioOutputHardware() = default;
  // Empty when the output cannot be read.
  virtual std::optional<AudioOutputState> read(const std::string& device) = 0;
  virtual bool write(const AudioOutputChange& change, double value) = 0;
  virtual bool observe(const std::string& /*device*/) { return true; }
  // The change's output is the observed one, and an outside change of its kind was seen on it.
  virtual bool matches(const AudioOutputChange& /*change*/) { return false; }
};

// The durable record of applied changes, and the lock that makes one holder at a time.
class AudioOutputJournal {
 public:
  virtual ~AudioOutputJournal() = default;
  // Never waits.
  virtual bool acquire() = 0;
  virtual void release() = 0;
  virtual std::vector<AudioOutputChange> load() = 0;
  virtual void save(const std::vector<AudioOutputChange>& changes) = 0;
};

// The journal's stored text. Both throw unless the journal keeps the rules that every stored one
// keeps: at most a mute and a level change, mute first, both of one output.
std::string journal_text(const std::vector<AudioOutputChange>& changes);
std::vector<AudioOutputChange> parse_journal(std::string_view text);

// Silences the PC's speakers for one request and undoes it newest first, never against the user:
// a setting that somebody else changed meanwhile is left as it is. Owned by one thread.
class AudioOutputIsolation {
 public:
  AudioOutputIsolation(AudioOutputHardware& hardware, AudioOutputJournal& journal)
      : hardware_(hardware), journal_(journal) {}
  ~AudioOutputIsolation() { reset(); }
  AudioOutputIsolation(const AudioOutputIsolation&) = delete;
  AudioOutputIsolation& operator=(const AudioOutputIsolation&) = delete;

  // One attempt per reset. Returns whether the output is isolated.
  bool step_audio_output(const std::string& device, const std::function<bool()>& stillWanted);
  // Whether the applied changes still hold as set; if not, undoes them with "userOutputPreserved".
  void verify();
  void undo();
  // Undoes, lets go of the journal and allows the next attempt. Keeps the status word.
  void reset();
  // Restores what an earlier run left in the journal. True when nothing stays pending.
  bool recover();

  bool isolated() const { return isolated_; }
  const std::string& status() const { return status_; }
  const std::vector<AudioOutputChange>& changes() const { return changes_; }

 private:
  bool restoreJournal();
  std::vector<AudioOutputChange> planRestore(const std::vector<AudioOutputChange>& changes);

  AudioOutputHardware& hardware_;
  AudioOutputJournal& journal_;
  std::vector<AudioOutputChange> changes_;
  bool holding_ = false;
  bool loaded_ = false;
  bool attempted_ = false;
  bool isolated_ = false;
  std::string device_;
  std::string status_;
};

// One 100 ms pass of the isolation thread: follows the control's request on the captured output.
class AudioOutputCycle {
 public:
  // `currentOutput` reads the default output's identifier and throws when it cannot.
  AudioOutputCycle(AudioOutputIsolation& engine, AudioOutputHardware& hardware,
                   AudioOutputControl& control, std::function<std::string()> currentOutput,
                   std::function<bool()> stopRequested);

  void run();
  // Undoes isolation as far as it can and publishes the last word.
  void finish();

 private:
  void publish(bool available, bool active, const std::string& word);

  AudioOutputIsolation& engine_;
  AudioOutputHardware& hardware_;
  AudioOutputControl& control_;
  std::function<std::string()> currentOutput_;
  std::function<bool()> stopRequested_;
  bool isolating_ = false;
  bool suppressed_ = false;
  std::string lastOutput_;
};

// Set while a journalled change could not be undone; the main window warns about it.
extern std::atomic<bool> audio_output_restore_pending_flag;
inline bool audio_output_restore_pending() { return audio_output_restore_pending_flag; }

// The thread that isolates the output while the session's loopback capture records.
void run_audio_output(std::stop_token stop, std::shared_ptr<AudioOutputControl> control);

// Restores what a run that ended unexpectedly left changed. True when nothing is left pending.
// Once a stop is requested it touches nothing more, and the journal keeps what is left for the
// next start.
bool recover_audio_output_at_startup(std::stop_token stop = {});

}  // namespace pelmar
