#include "capture/audio_output_isolation.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmar {
namespace {

using Kind = AudioOutputChange::Kind;

const std::string kSpeakers = "{0.0.0.00000000}.{speakers}";

// One output's settings, with the user's own changes marked as an observer would see them.
struct FakeHardware : AudioOutputHardware {
  std::optional<AudioOutputState> read(const std::string& device) override {
    if (device != kSpeakers || unreadable) return std::nullopt;
    return state;
  }
  bool write(const AudioOutputChange& change, double value) override {
    writes.push_back({change.kind, value});
    if (refuse.contains(change.kind)) return false;
    if (change.kind == Kind::mute) {
      state.muted = value != 0;
    } else {
      // As Windows would: a raise only while muted, and this is checked by the real one too.
      if (value > state.level && !state.muted) return false;
      state.level = static_cast<float>(value);
    }
    return true;
  }
  bool matches(const AudioOutputChange& change) override {
    return userChanged.contains(change.kind);
  }

  // The user acts: the setting changes and the observer notices.
  void userSets(Kind kind, double value) {
    if (kind == Kind::mute) state.muted = value != 0;
    if (kind == Kind::level) state.level = static_cast<float>(value);
    userChanged.insert({kind, true});
  }

  AudioOutputState state{
      .muted = false, .hardwareMute = true, .hardwareVolume = false, .level = 0.3f};
  bool unreadable = false;
  std::map<Kind, bool> refuse;
  std::map<Kind, bool> userChanged;
  std::vector<std::pair<Kind, double>> writes;
};

// The journal as text, as the registry would keep it between two runs.
struct FakeJournal : AudioOutputJournal {
  bool acquire() override {
    if (held || busy) return false;
    return held = true;
  }
  void release() override { held = false; }
  std::vector<AudioOutputChange> load() override {
    EXPECT_TRUE(held);
    return stored.empty() ? std::vector<AudioOutputChange>{} : parse_journal(stored);
  }
  void save(const std::vector<AudioOutputChange>& changes) override {
    EXPECT_TRUE(held);
    if (failSave) throw std::runtime_error("Output journal durable save");
    stored = journal_text(changes);
    ++saves;
  }
  std::vector<AudioOutputChange> changes() const {
    return stored.empty() ? std::vector<AudioOutputChange>{} : parse_journal(stored);
  }

  bool held = false;
  bool busy = false;
  bool failSave = false;
  std::string stored;
  int saves = 0;
};

const auto kWanted = [] { return true; };

struct Isolation : testing::Test {
  FakeHardware hardware;
  FakeJournal journal;
  AudioOutputIsolation engine{hardware, journal};
};

TEST_F(Isolation, MutesThenRaisesASoftwareLevelAndUndoesNewestFirst) {
  ASSERT_TRUE(engine.step_audio_output(kSpeakers, kWanted));
  EXPECT_TRUE(hardware.state.muted);
  EXPECT_EQ(hardware.state.level, 1.0f);
  const std::vector<AudioOutputChange> planned = {{Kind::mute, kSpeakers, 0, 1},
                                                  {Kind::level, kSpeakers, 0.3f, 1}};
  EXPECT_EQ(journal.changes(), planned);
  EXPECT_EQ(hardware.writes,
            (std::vector<std::pair<Kind, double>>{{Kind::mute, 1}, {Kind::level, 1}}));

  engine.reset();
  EXPECT_FALSE(hardware.state.muted);
  EXPECT_FLOAT_EQ(hardware.state.level, 0.3f);
  EXPECT_EQ(hardware.writes.at(2).first, Kind::level);
  EXPECT_EQ(hardware.writes.at(3).first, Kind::mute);
  EXPECT_TRUE(journal.changes().empty());
  EXPECT_FALSE(journal.held);
  EXPECT_EQ(engine.status(), "");
}

TEST_F(Isolation, AnOutputAlreadyMutedWithAHardwareLevelNeedsNoChange) {
  hardware.state = {.muted = true, .hardwareMute = true, .hardwareVolume = true, .level = 0.5f};
  EXPECT_TRUE(engine.step_audio_output(kSpeakers, kWanted));
  EXPECT_TRUE(hardware.writes.empty());
  EXPECT_TRUE(journal.changes().empty());
}

TEST_F(Isolation, RefusesWhatItCannotOrShouldNotTouch) {
  struct Case {
    const char* name;
    std::function<void(FakeHardware&, FakeJournal&)> arrange;
    std::function<bool()> wanted;
    const char* status;
  };
  const Case cases[] = {
      {"no hardware mute", [](FakeHardware& h, FakeJournal&) { h.state.hardwareMute = false; },
       kWanted, "unsupportedOutput"},
      {"unreadable", [](FakeHardware& h, FakeJournal&) { h.unreadable = true; }, kWanted,
       "unsupportedOutput"},
      {"level outside 0..1", [](FakeHardware& h, FakeJournal&) { h.state.level = 1.5f; }, kWanted,
       "invalidOutput"},
      {"another holder", [](FakeHardware&, FakeJournal& j) { j.busy = true; }, kWanted, "busy"},
      {"withdrawn", [](FakeHardware&, FakeJournal&) {}, [] { return false; }, "cancelled"},
      {"journal that breaks its rules",
       [](FakeHardware&, FakeJournal& j) { j.stored = R"({"changes":[],"version":2})"; }, kWanted,
       "journalFailed"},
      // Without a journal the undo has nowhere to write down what is left.
      {"journal cannot be written", [](FakeHardware&, FakeJournal& j) { j.failSave = true; },
       kWanted, "restorePending"},
      {"mute does not take", [](FakeHardware& h, FakeJournal&) { h.refuse[Kind::mute] = true; },
       kWanted, "writeFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHardware hardware;
    FakeJournal journal;
    c.arrange(hardware, journal);
    const AudioOutputState before = hardware.state;
    AudioOutputIsolation engine(hardware, journal);
    EXPECT_FALSE(engine.step_audio_output(kSpeakers, c.wanted));
    EXPECT_EQ(engine.status(), c.status);
    EXPECT_EQ(hardware.state.muted, before.muted);
    EXPECT_EQ(hardware.state.level, before.level);
    // One attempt per reset.
    EXPECT_FALSE(engine.step_audio_output(kSpeakers, kWanted));
    EXPECT_EQ(engine.status(), c.status);
  }
}

TEST_F(Isolation, KeepsWhatTheUserChangedMeanwhile) {
  ASSERT_TRUE(engine.step_audio_output(kSpeakers, kWanted));
  hardware.userSets(Kind::level, 0.6);
  engine.verify();
  EXPECT_EQ(engine.status(), "userOutputPreserved");
  EXPECT_FALSE(engine.isolated());
  // The user's level stays, and the output is no longer muted.
  EXPECT_FLOAT_EQ(hardware.state.level, 0.6f);
  EXPECT_FALSE(hardware.state.muted);
  EXPECT_TRUE(journal.changes().empty());
}

TEST_F(Isolation, AUserWhoUnmutesGetsTheLevelBackAndStaysUnmuted) {
  ASSERT_TRUE(engine.step_audio_output(kSpeakers, kWanted));
  hardware.userSets(Kind::mute, 0);
  engine.verify();
  EXPECT_EQ(engine.status(), "userOutputPreserved");
  EXPECT_FLOAT_EQ(hardware.state.level, 0.3f);
  EXPECT_FALSE(hardware.state.muted);
}

TEST_F(Isolation, AFailedLevelUndoKeepsTheOutputMutedAndBothEntriesJournalled) {
  ASSERT_TRUE(engine.step_audio_output(kSpeakers, kWanted));
  hardware.refuse[Kind::level] = true;
  engine.reset();
  EXPECT_EQ(engine.status(), "restorePending");
  EXPECT_TRUE(hardware.state.muted);
  EXPECT_EQ(journal.changes().size(), 2U);

  // The next run restores both once the level can be written again.
  hardware.refuse.clear();
  FakeHardware& later = hardware;
  AudioOutputIsolation next(later, journal);
  EXPECT_TRUE(next.recover());
  EXPECT_FALSE(hardware.state.muted);
  EXPECT_FLOAT_EQ(hardware.state.level, 0.3f);
  EXPECT_TRUE(journal.changes().empty());
}

TEST_F(Isolation, RecoveryUndoesOnlyWhatStillHasTheValueThatWasSet) {
  // A run was killed while isolated; since then the user lowered the level again.
  journal.stored = journal_text({{Kind::mute, kSpeakers, 0, 1}, {Kind::level, kSpeakers, 0.3, 1}});
  hardware.state = {.muted = true, .hardwareMute = true, .hardwareVolume = false, .level = 0.8f};
  EXPECT_TRUE(engine.recover());
  EXPECT_FALSE(hardware.state.muted);
  EXPECT_FLOAT_EQ(hardware.state.level, 0.8f);
  EXPECT_TRUE(journal.changes().empty());
  EXPECT_FALSE(journal.held);

  journal.busy = true;
  EXPECT_FALSE(engine.recover());
  EXPECT_EQ(engine.status(), "busy");
}

TEST_F(Isolation, AJournalLeftBehindIsRestoredBeforeANewAttempt) {
  journal.stored = journal_text({{Kind::mute, kSpeakers, 0, 1}});
  hardware.state.muted = true;
  hardware.unreadable = true;
  EXPECT_FALSE(engine.step_audio_output(kSpeakers, kWanted));
  EXPECT_EQ(engine.status(), "restorePending");
  EXPECT_EQ(journal.changes().size(), 1U);
}

TEST(AudioOutputJournalText, RefusesEveryJournalThatBreaksItsRules) {
  const std::string good = R"({"changes":[{"after":1,"before":0,"device":"d","kind":"mute"},)"
                           R"({"after":1,"before":0.25,"device":"d","kind":"level"}],"version":1})";
  EXPECT_EQ(parse_journal(good).size(), 2U);
  EXPECT_EQ(parse_journal(journal_text(parse_journal(good))), parse_journal(good));

  const std::pair<const char*, const char*> bad[] = {
      {R"({"changes":[],"version":2})", "Invalid output recovery journal"},
      {R"({"changes":[{},{},{}],"version":1})", "Invalid output recovery journal"},
      {R"([])", "Invalid output recovery journal"},
      {R"({"changes":[{"after":1,"before":0,"device":"d","kind":"mute"},)"
       R"({"after":1,"before":0,"device":"d","kind":"mute"}],"version":1})",
       "Invalid output recovery entry"},
      {R"({"changes":[{"after":1,"before":0,"device":"d","kind":"mute"},)"
       R"({"after":1,"before":0.5,"device":"e","kind":"level"}],"version":1})",
       "Invalid output recovery entry"},
      {R"({"changes":[{"after":1,"before":"0","device":"d","kind":"mute"}],"version":1})",
       "Invalid output recovery entry"},
      {R"({"changes":[{"after":1,"before":0.5,"device":"d","kind":"level"},)"
       R"({"after":1,"before":0,"device":"d","kind":"mute"}],"version":1})",
       "Invalid output recovery value"},
      {R"({"changes":[{"after":0.5,"before":0.25,"device":"d","kind":"level"}],"version":1})",
       "Invalid output recovery value"},
      {R"({"changes":[{"after":1,"before":1,"device":"d","kind":"level"}],"version":1})",
       "Invalid output recovery value"},
      {R"({"changes":[{"after":1,"before":0,"device":"","kind":"mute"}],"version":1})",
       "Invalid output identity"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    try {
      parse_journal(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& refused) {
      EXPECT_STREQ(refused.what(), error);
    }
  }
  EXPECT_THROW(journal_text({{Kind::level, "d", 0.5, 1}, {Kind::mute, "d", 0, 1}}),
               std::runtime_error);
}

// The thread's cycle over a control that the session and the capture move.
struct Cycle : Isolation {
  AudioOutputControl control;
  std::string defaultOutput = kSpeakers;
  AudioOutputCycle cycle{engine, hardware, control, [this] { return defaultOutput; },
                         [] { return false; }};
};

TEST_F(Cycle, IsolatesWhileWantedAndFollowsTheCapturedOutput) {
  control.setOutputIdentity(kSpeakers);
  cycle.run();
  EXPECT_TRUE(control.status().available);
  EXPECT_FALSE(control.status().active);

  control.setWanted(true);
  cycle.run();
  EXPECT_TRUE(control.status().active);
  EXPECT_TRUE(hardware.state.muted);

  // The user picks another default output: isolation is undone and not tried again.
  defaultOutput = "{0.0.0.00000000}.{headphones}";
  cycle.run();
  EXPECT_FALSE(control.status().active);
  EXPECT_EQ(control.status().word, "userOutputPreserved");
  EXPECT_FALSE(hardware.state.muted);
  defaultOutput = kSpeakers;
  cycle.run();
  EXPECT_EQ(control.status().word, "userOutputPreserved");
  EXPECT_FALSE(hardware.state.muted);

  // Until the viewer withdraws and asks again.
  control.setWanted(false);
  cycle.run();
  control.setWanted(true);
  cycle.run();
  EXPECT_TRUE(control.status().active);
  cycle.finish();
  EXPECT_FALSE(control.status().active);
  EXPECT_FALSE(hardware.state.muted);
  EXPECT_FLOAT_EQ(hardware.state.level, 0.3f);
}

TEST_F(Cycle, AFailedDefaultOutputReadIsReportedAndUndoes) {
  control.setOutputIdentity(kSpeakers);
  control.setWanted(true);
  cycle.run();
  ASSERT_TRUE(hardware.state.muted);
  AudioOutputCycle failing{engine, hardware, control,
                           []() -> std::string { throw std::runtime_error("Current output"); },
                           [] { return false; }};
  failing.run();
  EXPECT_EQ(control.status().word, "outputUnavailable");
  EXPECT_FALSE(hardware.state.muted);
}

}  // namespace
}  // namespace pelmar
