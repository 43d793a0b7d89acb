/*
 * Checks which messages MacInputSource notes as requests, which answers it takes, and what its
 * line and failure flag say as time passes. The first two tests run tables of single messages, and
 * the last replays sequences of steps at set times. Each case gets a fresh source, as pending
 * requests, times and text carry over between calls. All times are offsets from one fixed start,
 * so no test waits on a real clock.
 */
#include "viewer/session/mac_input_source.h"

#include <functional>

#include "base/session_id.h"
#include "base/testing.h"
#include "base/text.h"
#include "i18n/localize.h"

namespace pelmar {
namespace {

const std::string kSession = new_session_id();
// Has letters in it, so that changing its case gives a different text for the same identifier.
const std::string kEpoch = "0f8fad5b-d9cb-469f-a165-70867728950e";
const Json kDescription = {{"geometry", {{"epoch", kEpoch}}}};
// Well away from zero, because a zero TimePoint stands for no status and no failure hold in the
// source.
const TimePoint kStart{Seconds(1000)};

// Wraps the fields as a control message does, under "input" and then "_0". The sequence is Json so
// that a case can pass -1 or a text.
Json input(const std::string& kind, Json sequence, std::string session = kSession,
           std::string epoch = kEpoch) {
  return {{"input",
           {{"_0",
             {{"kind", kind},
              {"sequence", std::move(sequence)},
              {"sessionID", session},
              {"epoch", epoch},
              {"modifiers", 0}}}}}};
}

// The outcome is Json too, so that a case can give null or a text for it. An empty language leaves
// the member out altogether.
Json status(Json sequence, Json succeeded, std::string language = "") {
  Json status = {{"sessionID", kSession},
                 {"epoch", kEpoch},
                 {"sequence", std::move(sequence)},
                 {"succeeded", std::move(succeeded)}};
  if (!language.empty()) status["inputSourceLanguage"] = language;
  return status;
}

// Works on its own copy and returns it, replacing a member such as the epoch or adding a new one
// such as the padding.
Json with(Json object, const char* key, Json value) {
  object[key] = std::move(value);
  return object;
}

TimePoint at(Microseconds offset) { return kStart + offset; }

TEST(MacInputSource, NotesOnlyAToggleOrQueryOfThisSessionAndScreen) {
  const struct {
    const char* name;
    Json message;
    Json description;
    // The sequence for a noted request, 0 for a message of another kind, and nothing for a toggle
    // or query that is refused. The epoch "1" is refused although both sides hold it, because it
    // does not read as a GUID.
    std::optional<std::uint64_t> noted;
  } cases[] = {
      {"a toggle", input("inputSourceToggle", 4), kDescription, 4},
      {"a query", input("inputSourceQuery", 9), kDescription, 9},
      {"identifiers in lower case",
       input("inputSourceQuery", 9, ascii_lower(kSession)),
       {{"geometry", {{"epoch", ascii_upper(kEpoch)}}}},
       9},
      {"a key", input("keyDown", 4), kDescription, 0},
      {"a kind that is no text", {{"input", {{"_0", {{"kind", 3}}}}}}, kDescription, 0},
      {"no input at all", {{"qualitySettings", {{"_0", Json::object()}}}}, kDescription, 0},
      {"another session", input("inputSourceToggle", 4, new_session_id()), kDescription,
       std::nullopt},
      {"another epoch", input("inputSourceToggle", 4, kSession, new_session_id()), kDescription,
       std::nullopt},
      {"an epoch that is no GUID",
       input("inputSourceToggle", 4, kSession, "1"),
       {{"geometry", {{"epoch", "1"}}}},
       std::nullopt},
      {"no screen described", input("inputSourceToggle", 4), nullptr, std::nullopt},
      {"a screen without geometry", input("inputSourceToggle", 4), Json::object(), std::nullopt},
      {"a negative sequence", input("inputSourceToggle", -1), kDescription, std::nullopt},
      {"a sequence in text", input("inputSourceToggle", "4"), kDescription, std::nullopt},
  };
  for (const auto& test : cases) {
    MacInputSource source(kSession);
    EXPECT_EQ(source.noteInputSourceRequest(test.message, test.description, kStart), test.noted)
        << test.name;
    // Both 0 and nothing must leave no request pending.
    EXPECT_EQ(source.pending(), test.noted.value_or(0)) << test.name;
  }
}

TEST(MacInputSource, TakesOnlyTheAnswerToThePendingRequest) {
  const std::wstring confirmed = localize(L"원격 입력기 전환 확인");
  const struct {
    const char* name;
    Json status;
    Json description;
    std::wstring line;  // empty: dropped, the request stays pending
  } cases[] = {
      {"Korean", status(7, true, "ko"), kDescription, localize(L"원격 입력기 · 한글")},
      {"English", status(7, true, "en"), kDescription, localize(L"원격 입력기 · 영어")},
      {"another language", status(7, true, "other"), kDescription,
       localize(L"원격 입력기 · 다른 언어")},
      {"a language it does not name", status(7, true, "ja"), kDescription, confirmed},
      {"no language", status(7, true), kDescription, confirmed},
      {"a failure", status(7, false), kDescription,
       localize(L"한/영 전환 실패 · Mac에 한국어와 영어 입력 소스를 추가해 주세요.")},
      {"an earlier request", status(6, true, "ko"), kDescription, {}},
      {"no outcome", status(7, nullptr), kDescription, {}},
      {"an outcome in text", status(7, "true"), kDescription, {}},
      {"another session", with(status(7, true), "sessionID", new_session_id()), kDescription, {}},
      {"another epoch", with(status(7, true), "epoch", new_session_id()), kDescription, {}},
      {"no screen described", status(7, true), nullptr, {}},
      {"over 2048 bytes",
       with(status(7, true), "padding", std::string(2048, 'a')),
       kDescription,
       {}},
      {"no object", Json::array({7, true}), kDescription, {}},
  };
  for (const auto& test : cases) {
    MacInputSource source(kSession);
    ASSERT_EQ(source.noteInputSourceRequest(input("inputSourceToggle", 7), kDescription, kStart),
              7u);
    // The answer comes at 1 s and the line is read at 2 s, inside both the 5 s wait and the 10 s
    // age, so the line depends on the answer alone.
    source.receiveInputSourceStatus(test.status, test.description, at(Seconds(1)));
    // A failed switch is still an answer and ends the wait; a dropped status leaves 7 pending.
    EXPECT_EQ(source.pending(), test.line.empty() ? 7u : 0u) << test.name;
    EXPECT_EQ(source.line(at(Seconds(2))), test.line) << test.name;
  }

  // With nothing pending, not even a status of sequence 0 counts.
  MacInputSource idle(kSession);
  // Sequence 0 equals the pending value that means none, so comparing sequences alone would let
  // this status through.
  idle.receiveInputSourceStatus(status(0, true, "ko"), kDescription, kStart);
  EXPECT_EQ(idle.line(kStart), L"");
}

TEST(MacInputSource, ItsLineAndFailureFollowTheirTimes) {
  const std::wstring korean = localize(L"원격 입력기 · 한글");
  const std::wstring failed =
      localize(L"한/영 전환 실패 · Mac에 한국어와 영어 입력 소스를 추가해 주세요.");
  const std::wstring noAnswer =
      localize(L"입력기 응답을 확인하지 못했어요. 원격 앱 상태를 확인해 주세요.");
  const std::wstring waiting = localize(L"원격 입력기 상태 확인 대기");
  // Makes a step to run later, at an offset from the start. The step captures by value, because it
  // outlives the call that made it.
  const auto request = [](const char* kind, std::uint64_t sequence, Microseconds when) {
    return [=](MacInputSource& source) {
      source.noteInputSourceRequest(input(kind, sequence), kDescription, at(when));
    };
  };
  // Names Korean even for a failure, where the source sets the failure text without reading the
  // language.
  const auto answer = [](std::uint64_t sequence, bool succeeded, Microseconds when) {
    return [=](MacInputSource& source) {
      source.receiveInputSourceStatus(status(sequence, succeeded, "ko"), kDescription, at(when));
    };
  };
  using Step = std::function<void(MacInputSource&)>;
  const Step toggle = request("inputSourceToggle", 1, {});
  // The toggle, and the Mac's answer to it a second later.
  const auto toggled = [&](bool succeeded) -> Step {
    // Copies the toggle and the answer into the step, which makes it complete in itself and usable
    // in several cases.
    return [=, answered = answer(1, succeeded, Seconds(1))](MacInputSource& source) {
      toggle(source);
      answered(source);
    };
  };
  // A second toggle at 2 s, answered at 3 s.
  const auto toggledAgain = [&](bool succeeded) -> Step {
    return [again = request("inputSourceToggle", 2, Seconds(2)),
            answered = answer(2, succeeded, Seconds(3))](MacInputSource& source) {
      again(source);
      answered(source);
    };
  };
  // The limits are tested on both sides. A toggle at 0 s is still within its wait at 5 s and
  // unanswered one microsecond later. An answer at 1 s holds to 11 s and is old after that. A
  // failure at 1 s is flagged until just before 8 s. The query at 4 s after a toggle at 0 s shows
  // no answer at 6 s, since the wait counts from the toggle; a second toggle at 4 s would have
  // waited just 2 s.
  const struct {
    const char* name;
    std::vector<Step> steps;
    Microseconds now;
    // An unanswered request comes before an old status: with an answer from 1 s and a query from
    // 20 s, the line at 26 s tells of the missing answer. A failure clears the time of the earlier
    // success, so its text still stands at 60 s.
    std::wstring line;
    // Kept apart from the line, as the hold can end while the failure text stays: at 8 s, or as
    // soon as a new request is noted.
    bool failureShown;
  } cases[] = {
      {"a toggle unanswered for 5 s", {toggle}, Seconds(5), L"", false},
      {"a toggle unanswered for longer", {toggle}, Seconds(5) + Microseconds(1), noAnswer, false},
      {"a query keeps the time of the toggle it follows",
       {toggle, request("inputSourceQuery", 2, Seconds(4))},
       Seconds(6),
       noAnswer,
       false},
      {"a query with nothing pending starts its own time",
       {request("inputSourceQuery", 2, Seconds(4))},
       Seconds(6),
       L"",
       false},
      {"a second toggle starts the time again",
       {toggle, request("inputSourceToggle", 2, Seconds(4))},
       Seconds(6),
       L"",
       false},
      {"an answer ends the wait", {toggled(true)}, Seconds(9), korean, false},
      {"an answer 10 s old", {toggled(true)}, Seconds(11), korean, false},
      {"an answer older than 10 s", {toggled(true)}, Seconds(11) + Microseconds(1), waiting, false},
      {"an unanswered query after an old answer",
       {toggled(true), request("inputSourceQuery", 2, Seconds(20))},
       Seconds(26),
       noAnswer,
       false},
      {"a failure shows for 7 s", {toggled(false)}, Seconds(8) - Microseconds(1), failed, true},
      {"a failure 7 s old", {toggled(false)}, Seconds(8), failed, false},
      {"a failure never grows old",
       {toggled(true), toggledAgain(false)},
       Seconds(60),
       failed,
       false},
      {"a new request ends the failure's hold",
       {toggled(false), request("inputSourceQuery", 2, Seconds(2))},
       Seconds(3),
       failed,
       false},
      {"a success ends it too", {toggled(false), toggledAgain(true)}, Seconds(4), korean, false},
      {"a refused request leaves the failure's hold",
       {toggled(false),
        [](MacInputSource& source) {
          // Names another session, so it is turned away before the hold is cleared, and the
          // failure of 1 s is still flagged at 3 s.
          source.noteInputSourceRequest(input("inputSourceToggle", 2, new_session_id()),
                                        kDescription, at(Seconds(2)));
        }},
       Seconds(3),
       failed,
       true},
      {"a request that did not go out waits for nothing",
       {toggle, [](MacInputSource& source) { source.notSent(1); }},
       Seconds(30),
       L"",
       false},
      {"only its own sequence is given up",
       {toggle, request("inputSourceQuery", 2, Seconds(1)),
        [](MacInputSource& source) { source.notSent(1); }},
       Seconds(6),
       noAnswer,
       false},
  };
  for (const auto& test : cases) {
    MacInputSource source(kSession);
    // The steps run in the order of their times, since the source keeps just the latest request
    // and status.
    for (const Step& step : test.steps) step(source);
    EXPECT_EQ(source.line(at(test.now)), test.line) << test.name;
    EXPECT_EQ(source.failureShown(at(test.now)), test.failureShown) << test.name;
  }
}

}  // namespace
}  // namespace pelmar
