#include "capture/audio_output_isolation.h"

#include <cmath>
#include <stdexcept>

#include "base/json.h"

namespace pelmar {

std::atomic<bool> audio_output_restore_pending_flag = false;

namespace {

constexpr std::size_t kMaxJournalBytes = 8'192;
constexpr double kTolerance = 1e-4;

constexpr const char* kBusy = "busy";
constexpr const char* kRestorePending = "restorePending";
constexpr const char* kCancelled = "cancelled";
constexpr const char* kObserveFailed = "observeFailed";
constexpr const char* kUnsupportedOutput = "unsupportedOutput";
constexpr const char* kInvalidOutput = "invalidOutput";
constexpr const char* kOutputChanged = "outputChanged";
constexpr const char* kWriteFailed = "writeFailed";
constexpr const char* kJournalFailed = "journalFailed";
constexpr const char* kUserOutputPreserved = "userOutputPreserved";
constexpr const char* kOutputUnavailable = "outputUnavailable";

bool same_value(double left, double right) {
  return std::isfinite(left) && std::isfinite(right) && std::fabs(left - right) < kTolerance;
}

double current_value(const AudioOutputChange& change, const AudioOutputState& state) {
  return change.kind == AudioOutputChange::Kind::mute ? (state.muted ? 1.0 : 0.0) : state.level;
}

[[noreturn]] void invalid(const char* what) { throw std::runtime_error(what); }

// The rules of a stored journal, on the JSON that is read or about to be written.
std::vector<AudioOutputChange> checked_journal(const Json& root) {
  const Json* version = json_member(root, "version");
  const Json* entries = json_member(root, "changes");
  if (!root.is_object() || !version || !version->is_number_integer() || *version != 1 || !entries ||
      !entries->is_array() || entries->size() > 2) {
    invalid("Invalid output recovery journal");
  }
  std::vector<AudioOutputChange> changes;
  for (const Json& entry : *entries) {
    const Json* kind = json_member(entry, "kind");
    const Json* device = json_member(entry, "device");
    const Json* before = json_member(entry, "before");
    const Json* after = json_member(entry, "after");
    if (!entry.is_object() || !kind || !device || !before || !after || !kind->is_string() ||
        (*kind != "mute" && *kind != "level") || !device->is_string() || !before->is_number() ||
        !after->is_number()) {
      invalid("Invalid output recovery entry");
    }
    AudioOutputChange change{
        .kind = *kind == "mute" ? AudioOutputChange::Kind::mute : AudioOutputChange::Kind::level,
        .device = device->get<std::string>(),
        .before = before->get<double>(),
        .after = after->get<double>()};
    for (const AudioOutputChange& earlier : changes) {
      if (earlier.kind == change.kind) invalid("Invalid output recovery entry");
    }
    if (!changes.empty() && change.device != changes.front().device) {
      invalid("Invalid output recovery entry");
    }
    const bool isMute = change.kind == AudioOutputChange::Kind::mute;
    if (!std::isfinite(change.before) || change.before < 0 || change.before >= 1 ||
        change.after != 1 || (isMute && (change.before != 0 || !changes.empty()))) {
      invalid("Invalid output recovery value");
    }
    output_identity_wide(change.device);
    changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace

std::string journal_text(const std::vector<AudioOutputChange>& changes) {
  Json entries = Json::array();
  for (const AudioOutputChange& change : changes) {
    entries.push_back({{"kind", change.kind == AudioOutputChange::Kind::mute ? "mute" : "level"},
                       {"device", change.device},
                       {"before", change.before},
                       {"after", change.after}});
  }
  const Json root = {{"version", 1}, {"changes", std::move(entries)}};
  checked_journal(root);
  std::string text = dump_json(root);
  if (text.size() > kMaxJournalBytes) throw std::runtime_error("Output journal size");
  return text;
}

std::vector<AudioOutputChange> parse_journal(std::string_view text) {
  return checked_journal(parse_json(text, kMaxJournalBytes * 2));
}

bool AudioOutputIsolation::step_audio_output(const std::string& device,
                                             const std::function<bool()>& stillWanted) {
  if (attempted_) return isolated_;
  attempted_ = true;
  device_ = device;
  try {
    if (!journal_.acquire()) {
      status_ = kBusy;
      return false;
    }
    holding_ = true;
    if (!restoreJournal()) return false;
    if (!stillWanted()) {
      status_ = kCancelled;
      return false;
    }
    if (!hardware_.observe(device)) {
      status_ = kObserveFailed;
      return false;
    }
    const std::optional<AudioOutputState> state = hardware_.read(device);
    if (!state || !state->hardwareMute) {
      status_ = kUnsupportedOutput;
      return false;
    }
    if (!std::isfinite(state->level) || state->level < 0 || state->level > 1) {
      status_ = kInvalidOutput;
      return false;
    }

    std::vector<AudioOutputChange> plan;
    if (!state->muted) plan.push_back({AudioOutputChange::Kind::mute, device, 0, 1});
    if (!state->hardwareVolume && !same_value(state->level, 1)) {
      plan.push_back({AudioOutputChange::Kind::level, device, state->level, 1});
    }
    changes_ = plan;
    // Written down before anything changes, so that a crash leaves nothing unknown.
    journal_.save(plan);

    std::vector<AudioOutputChange> applied;
    for (const AudioOutputChange& change : plan) {
      const std::optional<AudioOutputState> now = hardware_.read(device);
      if (!stillWanted() || !now || hardware_.matches(change) ||
          !same_value(current_value(change, *now), change.before) ||
          (change.kind == AudioOutputChange::Kind::level && !now->muted)) {
        status_ = kOutputChanged;
        undo();
        return false;
      }
      applied.push_back(change);
      changes_ = applied;
      const std::optional<AudioOutputState> written =
          hardware_.write(change, change.after) ? hardware_.read(device) : std::nullopt;
      if (!written || !written->muted ||
          !same_value(current_value(change, *written), change.after)) {
        status_ = kWriteFailed;
        undo();
        return false;
      }
    }
    isolated_ = true;
    status_.clear();
    return true;
  } catch (...) {
    status_ = kJournalFailed;
    undo();
    return false;
  }
}

void AudioOutputIsolation::verify() {
  if (!isolated_) return;
  const std::optional<AudioOutputState> state = hardware_.read(device_);
  bool holds = state && state->muted;
  for (const AudioOutputChange& change : changes_) {
    holds = holds && !hardware_.matches(change) &&
            same_value(current_value(change, *state), change.after);
  }
  if (holds) return;
  status_ = kUserOutputPreserved;
  undo();
}

bool AudioOutputIsolation::restoreJournal() {
  changes_ = journal_.load();
  loaded_ = true;
  std::vector<AudioOutputChange> pending = planRestore(changes_);
  changes_ = pending;
  journal_.save(pending);
  if (pending.empty()) return true;
  status_ = kRestorePending;
  return false;
}

std::vector<AudioOutputChange> AudioOutputIsolation::planRestore(
    const std::vector<AudioOutputChange>& changes) {
  std::vector<AudioOutputChange> pending;
  bool levelPending = false;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    const bool isLevel = change->kind == AudioOutputChange::Kind::level;
    bool stays = false;
    // The user's own setting wins.
    if (!hardware_.matches(*change)) {
      const std::optional<AudioOutputState> state = hardware_.read(change->device);
      const auto restore = [&] {
        const std::optional<AudioOutputState> restored = hardware_.write(*change, change->before)
                                                             ? hardware_.read(change->device)
                                                             : std::nullopt;
        return restored && same_value(current_value(*change, *restored), change->before);
      };
      if (!state) {
        stays = true;
      } else if (same_value(current_value(*change, *state), change->after)) {
        // Still ours. The output stays muted while its level is still raised.
        stays = (!isLevel && levelPending) || !restore();
      }
      // Otherwise somebody else changed it: nothing of ours is left to undo.
    }
    if (stays) {
      pending.insert(pending.begin(), *change);
      if (isLevel) levelPending = true;
    }
  }
  return pending;
}

void AudioOutputIsolation::undo() {
  isolated_ = false;
  if (!holding_ || !loaded_) return;
  try {
    std::vector<AudioOutputChange> pending = planRestore(changes_);
    journal_.save(pending);
    changes_ = std::move(pending);
    if (!changes_.empty()) status_ = kRestorePending;
  } catch (...) {
    status_ = kRestorePending;
  }
}

void AudioOutputIsolation::reset() {
  if (holding_) {
    undo();
    journal_.release();
    holding_ = false;
  }
  changes_.clear();
  loaded_ = false;
  attempted_ = false;
  isolated_ = false;
  device_.clear();
}

bool AudioOutputIsolation::recover() {
  if (holding_) return false;
  try {
    if (!journal_.acquire()) {
      status_ = kBusy;
      return false;
    }
    holding_ = true;
    const bool restored = restoreJournal();
    journal_.release();
    holding_ = false;
    return restored;
  } catch (...) {
    status_ = kJournalFailed;
    if (holding_) journal_.release();
    holding_ = false;
    return false;
  }
}

AudioOutputCycle::AudioOutputCycle(AudioOutputIsolation& engine, AudioOutputHardware& hardware,
                                   AudioOutputControl& control,
                                   std::function<std::string()> currentOutput,
                                   std::function<bool()> stopRequested)
    : engine_(engine),
      hardware_(hardware),
      control_(control),
      currentOutput_(std::move(currentOutput)),
      stopRequested_(std::move(stopRequested)) {}

void AudioOutputCycle::publish(bool available, bool active, const std::string& word) {
  if (word == kRestorePending || word == kJournalFailed) {
    audio_output_restore_pending_flag = true;
  } else if (active) {
    audio_output_restore_pending_flag = false;
  }
  control_.setStatus(available, active, word);
}

void AudioOutputCycle::run() {
  const AudioOutputControl::Snapshot snapshot = control_.snapshot();
  bool available = false;
  try {
    bool active = false;
    std::string word;
    const std::string& identity = snapshot.outputIdentity;
    if (!identity.empty()) {
      const std::optional<AudioOutputState> state = hardware_.read(identity);
      available = state && state->hardwareMute;
    }
    if (!snapshot.wanted || identity.empty()) {
      if (isolating_) {
        engine_.reset();
        isolating_ = false;
      }
      if (!snapshot.wanted) {
        lastOutput_.clear();
        suppressed_ = false;
      }
      if (engine_.status() == kRestorePending) word = kRestorePending;
    } else {
      const bool changed =
          (!lastOutput_.empty() && lastOutput_ != identity) || currentOutput_() != identity;
      if (changed) {
        // Isolation follows the output that the viewer hears; a new default is the user's.
        if (isolating_) {
          engine_.reset();
          isolating_ = false;
          suppressed_ = true;
        }
        word = kUserOutputPreserved;
      } else if (suppressed_) {
        word = kUserOutputPreserved;
      } else {
        if (!isolating_) {
          lastOutput_ = identity;
          isolating_ = true;
          const std::uint64_t generation = snapshot.generation;
          engine_.step_audio_output(identity, [this, generation] {
            return !stopRequested_() && control_.wantedFor(generation);
          });
        }
        engine_.verify();
        active = engine_.isolated();
        word = engine_.status();
        if (!control_.wantedFor(snapshot.generation)) {
          engine_.reset();
          isolating_ = false;
          active = false;
          word = engine_.status();
        }
      }
    }
    publish(available, active, word);
  } catch (...) {
    engine_.reset();
    suppressed_ = true;
    isolating_ = false;
    publish(available, false,
            engine_.status() == kRestorePending ? kRestorePending : kOutputUnavailable);
  }
}

void AudioOutputCycle::finish() {
  engine_.reset();
  const AudioOutputControl::Status last = control_.status();
  control_.setStatus(last.available, false,
                     engine_.status() == kRestorePending ? kRestorePending : last.word);
  if (engine_.status() == kRestorePending) audio_output_restore_pending_flag = true;
}

}  // namespace pelmar
