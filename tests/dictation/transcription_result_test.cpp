// The result handling with a recording environment: which error asks what of the user and
// keeps the recording, what is pasted and stored, the quota hints, the timing report and the
// one Done. The timing report, and a stream whose error the answer wait logs, run for real
// against qb-test-service.
#include "dictation/transcription_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "app/api_client.h"
#include "app/i18n.h"
#include "app/state.h"
#include "app/timing_log.h"
#include "dictation/answer_wait.h"
#include "dictation/dictation_state.h"
#include "tests/dictation/service_calls.h"
#include "tests/service/test_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::ServiceCalls;
using Notification = std::pair<std::string, std::string>;

// The catalogue text of a key that must exist.
std::string text(std::string_view key, const MessageArgs& args = {}) {
  std::string found = translate(key, args);
  // A result equal to the key is taken as a missing text. The expectation is not fatal, so the key
  // itself is returned and the test runs on.
  EXPECT_NE(found, key) << "missing catalogue text";
  return found;
}

// Builds the error of a request the service did answer, reordering the arguments to ServerError's
// own order: message, code, body, status. A code of nullopt means the answer carried none, which
// is a different case from the empty code "" of the 401 row below.
ApiError server_error(uint16_t status, std::optional<std::string> code,
                      std::string message = "Server says no", Json body = nullptr) {
  return ApiError{ServerError{std::move(message), std::move(code), std::move(body), status}};
}

// The words and the answer are passed separately and need not agree: the wordless test hands over
// "?!" with an answer whose text is "...". With the default empty answer there is no quota to
// read, so no hint is expected.
TranscriptionResult transcript(std::string words, Json answer = Json::object(),
                               std::optional<int64_t> transcription_id = std::nullopt) {
  return TranscriptAnswer{Transcript{std::move(words), std::string("test"), transcription_id},
                          std::move(answer)};
}

// The three arguments of one report_timing call, in their order.
struct TimingReport {
  std::optional<int64_t> transcription_id;
  std::string idempotency_key;
  uint64_t e2e_ms;
};

// What the handling asked of the world outside the application state.
struct Record {
  // Words, paste_with and the copy flag, in the order the paste callback gets them.
  std::vector<std::tuple<std::string, std::string, bool>> pasted;
  std::vector<Notification> notifications;
  std::vector<Json> out_of_quota;
  std::vector<std::string> pages;
  std::vector<std::string> events;
  std::vector<Settings> saved;
  std::vector<TimingReport> timing;
  // Counted, not flagged, so that a second Done for the same result would show.
  int done = 0;
};

// The callbacks of environment() write into this fixture's record, and tests compare that record
// with what they expect. The application state is the real one, reached through app_state(), so a
// test that handles several results in a loop must clear both the record and whatever state the
// former result left behind.
class ResultHandling : public ::testing::Test {
 protected:
  // The values the handling reads or changes are set here so that each test starts alike.
  // PASTED_FLAG is set apart from the state object, so it needs its own reset.
  void SetUp() override {
    test::install_test_state();
    State& state = app_state();
    state.settings.set(Settings{});
    state.retry_recording.set(std::nullopt);
    state.last_transcript.set(std::nullopt);
    PASTED_FLAG.store(false);
  }

  ResultEnvironment environment() {
    ResultEnvironment env;
    // The views are copied into strings because the text behind them need not outlive the call.
    // paste_outcome is read when the callback runs, so a test may set it any time before handle().
    env.paste = [this](std::string_view words, std::string_view paste_with, bool copy) {
      record.pasted.emplace_back(words, paste_with, copy);
      return paste_outcome;
    };
    env.notify = [this](std::string_view title, std::string_view body) {
      record.notifications.emplace_back(title, body);
    };
    env.notify_out_of_quota = [this](const Json& answer) { record.out_of_quota.push_back(answer); };
    env.open_settings = [this](const std::string& page) { record.pages.push_back(page); };
    env.emit_event = [this](std::string_view event) { record.events.emplace_back(event); };
    env.save_settings = [this](const Settings& settings) {
      // Keeps a whole copy, so a test sees low_time_warned as it stood at the moment of saving,
      // apart from the value in the application state.
      record.saved.push_back(settings);
      return true;
    };
    env.report_timing = [this](std::optional<int64_t> id, std::string key, uint64_t ms) {
      record.timing.push_back({id, std::move(key), ms});
    };
    env.done = [this] { ++record.done; };
    return env;
  }

  // Hands over one result with the fixed recording kWebm and the key "key-1". A stop time marks a
  // fresh recording, which may send a timing report; leaving it out stands for a retried one.
  void handle(TranscriptionResult result,
              std::optional<std::chrono::steady_clock::time_point> stop = std::nullopt) {
    handle_transcription_result_in(environment(), std::move(result), kWebm, "key-1", stop);
  }

  const std::vector<uint8_t> kWebm{0x1A, 0x45, 0xDF, 0xA3};
  PasteOutcome paste_outcome = Delivery::Pasted;
  Record record;
};

// ---- errors ----

TEST(ErrorAction, FirstMatchingRowWins) {
  // A known code outweighs the status: 503 is normally kept for retry, but 503 with "no_speech"
  // stays silent, and 429 is kept unless its code is "ip_rate_limited". Without a known code the
  // status decides: 408, 429 and the 5xx rows up to 599 are kept, while 400, 401, 413 and 499
  // fail. Codes are compared exactly, so "No_Speech" is an unknown code and the 499 row fails.
  const std::vector<std::pair<ApiError, ErrorAction>> cases = {
      {ApiError::network("connect: refused"), ErrorAction::KeepForRetry},
      {server_error(422, "no_speech"), ErrorAction::Silent},
      {server_error(503, "no_speech"), ErrorAction::Silent},
      {server_error(403, "user_blocked"), ErrorAction::NotAvailable},
      {server_error(403, "device_blocked"), ErrorAction::NotAvailable},
      {server_error(402, "quota_exceeded"), ErrorAction::OutOfQuota},
      {server_error(429, "ip_rate_limited"), ErrorAction::IpLimit},
      {server_error(408, std::nullopt), ErrorAction::KeepForRetry},
      {server_error(429, "slow_down"), ErrorAction::KeepForRetry},
      {server_error(500, std::nullopt), ErrorAction::KeepForRetry},
      {server_error(503, "service_disabled"), ErrorAction::KeepForRetry},
      {server_error(599, "all_providers_failed"), ErrorAction::KeepForRetry},
      {server_error(400, "bad_request"), ErrorAction::Failed},
      {server_error(413, std::nullopt), ErrorAction::Failed},
      {server_error(413, "audio_too_large"), ErrorAction::Failed},
      {server_error(499, "No_Speech"), ErrorAction::Failed},
      {server_error(401, ""), ErrorAction::Failed},
  };
  for (const auto& [error, action] : cases) {
    SCOPED_TRACE(error.display());
    EXPECT_EQ(error_action(error), action);
  }
}

TEST(ErrorMessage, CodesHaveTheirOwnTextsAndTheServerSpeaksOnlyEnglish) {
  struct Case {
    ApiError error;
    std::string ui_lang;
    std::string expect;
  };
  // The language argument decides only whether the server's own message may be shown: the "en" and
  // "de" network rows expect the very same catalogue text. A server message appears just for
  // exactly "en" and a code without its own text; "en-GB" already gets the generic text.
  const std::vector<Case> cases = {
      {ApiError::network("timeout"), "en", text("desktop.error.network")},
      {ApiError::network("timeout"), "de", text("desktop.error.network")},
      {server_error(403, "user_blocked"), "en", text("indicator.error.accountBlocked")},
      {server_error(403, "device_blocked"), "de", text("indicator.error.deviceBlocked")},
      {server_error(413, "audio_too_large"), "en", text("indicator.error.tooLong")},
      {server_error(503, "service_disabled"), "en", text("indicator.error.paused")},
      {server_error(503, "no_providers_enabled"), "en", text("indicator.error.paused")},
      {server_error(502, "all_providers_failed"), "en", text("indicator.error.server")},
      {server_error(400, std::nullopt, "Field missing"), "en", "Field missing"},
      {server_error(400, "whatever", "Field missing"), "en", "Field missing"},
      {server_error(400, std::nullopt, "Field missing"), "de", text("indicator.error.generic")},
      {server_error(400, std::nullopt, "Field missing"), "en-GB", text("indicator.error.generic")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display() + " in " + c.ui_lang);
    EXPECT_EQ(error_message_in(c.error, c.ui_lang), c.expect);
  }
}

TEST_F(ResultHandling, EachErrorTellsTheUserItsWayAndOnlyRetryableOnesKeepTheRecording) {
  const Notification unsent{text("desktop.notify.unsent.title"),
                            text("desktop.notify.unsent.text", {{"retry", text("desktop.tray.retry")}})};
  // Makes sure the tray label really ended up in the text. The comparison below could not tell, as
  // both sides come from the same catalogue.
  EXPECT_NE(unsent.second.find(text("desktop.tray.retry")), std::string::npos);
  // Travels as the body of the 402 error and must reach notify_out_of_quota unchanged.
  const Json quota_body = {{"code", "quota_exceeded"}, {"state", "out_of_quota_signed_in"}};
  // The defaults let a row leave out pages and out_of_quota; an empty list means that nothing of
  // the kind may happen.
  struct Case {
    ApiError error;
    std::vector<Notification> notifications;
    bool kept;
    std::vector<std::string> pages = {};
    std::vector<Json> out_of_quota = {};
  };
  // Two rows do more or less than notify: "quota_exceeded" shows no notification here and hands
  // its body to the quota hint, and "ip_rate_limited" opens the "account" page beside its
  // notification.
  const std::vector<Case> cases = {
      {ApiError::network("connect: refused"), {unsent}, true},
      {server_error(408, std::nullopt), {unsent}, true},
      {server_error(429, "slow_down"), {unsent}, true},
      {server_error(503, "service_disabled"), {unsent}, true},
      {server_error(422, "no_speech"), {}, false},
      {server_error(403, "user_blocked"),
       {{text("desktop.notify.notAvailable"), text("indicator.error.accountBlocked")}},
       false},
      {server_error(403, "device_blocked"),
       {{text("desktop.notify.notAvailable"), text("indicator.error.deviceBlocked")}},
       false},
      {server_error(402, "quota_exceeded", "Out of time", quota_body), {}, false, {}, {quota_body}},
      {server_error(429, "ip_rate_limited"),
       {{text("desktop.notify.ipLimit.title"), text("desktop.notify.ipLimit.text")}},
       false,
       {"account"}},
      {server_error(400, std::nullopt, "Bad form"), {{text("desktop.notify.failed"), "Bad form"}}, false},
      {server_error(413, std::nullopt, "Too big"), {{text("desktop.notify.failed"), "Too big"}}, false},
      {server_error(413, "audio_too_large"),
       {{text("desktop.notify.failed"), text("indicator.error.tooLong")}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    record = {};
    // The first four rows each keep a recording. Without this reset the "no_speech" row after them
    // would find the one of the row before and fail.
    app_state().retry_recording.set(std::nullopt);
    // A stop time is passed on purpose: the empty timing list below then shows that an error sends
    // no report even for a fresh recording.
    handle(c.error, std::chrono::steady_clock::now());
    EXPECT_EQ(record.notifications, c.notifications);
    EXPECT_EQ(record.pages, c.pages);
    EXPECT_EQ(record.out_of_quota, c.out_of_quota);
    std::optional<RetryRecording> kept = app_state().retry_recording.get();
    ASSERT_EQ(kept.has_value(), c.kept);
    if (kept) {
      // Bytes and key must be kept together, so that a retry can send the same recording under the
      // same key.
      EXPECT_EQ(kept->webm, kWebm);
      EXPECT_EQ(kept->idempotency_key, "key-1");
    }
    EXPECT_TRUE(record.pasted.empty());
    EXPECT_TRUE(record.events.empty());  // no "quota-changed" after an error
    EXPECT_TRUE(record.timing.empty());
    EXPECT_EQ(record.done, 1);
    EXPECT_FALSE(PASTED_FLAG.load());
  }
}

TEST_F(ResultHandling, ARetryableFailureReplacesAnOlderKeptRecordingAndASuccessLeavesIt) {
  // Only one recording is kept at a time, so the newer failure takes the place of this one.
  app_state().retry_recording.set(RetryRecording{{9, 9}, "older"});
  handle(ApiError::network("reset"));
  EXPECT_EQ(app_state().retry_recording.get()->idempotency_key, "key-1");
  // Handling a success does not empty the slot: the recording kept by the failure before is still
  // there afterwards.
  handle(transcript("fine"));
  EXPECT_EQ(app_state().retry_recording.get()->idempotency_key, "key-1");
}

// ---- transcripts ----

TEST_F(ResultHandling, TranscriptIsTrimmedGivenOneSpaceStoredAndPastedWithTheSettings) {
  app_state().settings.with([](Settings& s) {
    s.paste_with = "ctrl_shift_v";
    s.copy_to_clipboard = true;
  });
  // Trimming covers Unicode white space too: the third row starts with a no-break space (C2 A0)
  // and ends with an ideographic space (E3 80 80). White space inside the words stays, so "a  b\n"
  // becomes "a  b " with both inner spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  two words  ", "two words "},
      {"one", "one "},
      {"\n\t\xC2\xA0Hallo Welt\xE3\x80\x80 ", "Hallo Welt "},
      {"a  b\n", "a  b "},
  };
  for (const auto& [words, pasted] : cases) {
    SCOPED_TRACE(words);
    record = {};
    // The row before has set the flag; without the reset the check below would pass on that old
    // value.
    PASTED_FLAG.store(false);
    handle(transcript(words));
    ASSERT_EQ(record.pasted.size(), 1u);
    // The paste already gets the words with their one trailing space, the same string that is
    // stored as the last transcript.
    EXPECT_EQ(record.pasted[0], std::make_tuple(pasted, std::string("ctrl_shift_v"), true));
    EXPECT_EQ(app_state().last_transcript.get(), pasted);
    EXPECT_TRUE(PASTED_FLAG.load());
    EXPECT_TRUE(record.notifications.empty());
    // The event is sent although this answer holds no quota at all.
    EXPECT_EQ(record.events, std::vector<std::string>{"quota-changed"});
    EXPECT_EQ(record.done, 1);
  }
}

TEST_F(ResultHandling, WordlessTranscriptIsNeitherPastedNorStoredButTheQuotaIsStillRead) {
  app_state().last_transcript.set("earlier ");
  // Ten percent left brings up the low-time warning, which proves that the quota is read even when
  // there are no words to paste.
  const Json answer = {
      {"text", "..."},
      {"quota", {{"state", "signed_in"}, {"percent_remaining", 10}, {"cycle_renews_at", "2026-03-07"}}}};
  for (const char* words : {"...", "", "  ", "?!"}) {
    SCOPED_TRACE(words);
    record = {};
    // The first row's warning stores its key in the settings. Left there, it would silence the
    // same warning in the three rows that follow.
    app_state().settings.with([](Settings& s) { s.low_time_warned.clear(); });
    // Both an id and a stop time are given, so the missing timing report can only come from the
    // missing words.
    handle(transcript(words, answer, 5), std::chrono::steady_clock::now());
    EXPECT_TRUE(record.pasted.empty());
    EXPECT_EQ(app_state().last_transcript.get(), "earlier ");
    EXPECT_FALSE(PASTED_FLAG.load());
    EXPECT_TRUE(record.timing.empty());
    ASSERT_EQ(record.notifications.size(), 1u);  // the low-time warning only
    EXPECT_EQ(record.notifications[0].first, text("desktop.notify.lowTime.title", {{"pct", "10"}}));
    EXPECT_EQ(record.events, std::vector<std::string>{"quota-changed"});
    EXPECT_EQ(record.done, 1);
  }
}

TEST_F(ResultHandling, FailedPasteKeepsTheTextTellsTheUserAndStillReportsTheTime) {
  // The second member says whether the words are on the clipboard. True leads to the "copied"
  // notification, false to the "not inserted" one of the next test.
  paste_outcome = PasteFailure{"no keyboard", true};
  // The press is set 1500 ms in the past to give the report a known least value.
  handle(transcript("hello", Json::object(), 42), std::chrono::steady_clock::now() - 1500ms);
  EXPECT_FALSE(PASTED_FLAG.load());
  EXPECT_EQ(app_state().last_transcript.get(), "hello ");
  EXPECT_EQ(record.notifications,
            (std::vector<Notification>{{text("desktop.notify.copied"), text("desktop.notify.paste")}}));
  ASSERT_EQ(record.timing.size(), 1u);
  EXPECT_EQ(record.timing[0].transcription_id, 42);
  EXPECT_EQ(record.timing[0].idempotency_key, "key-1");
  // The steady clock never runs backwards, so 1500 is a firm lower bound. The upper one leaves a
  // minute for a slow machine and still catches a wrong unit or starting point.
  EXPECT_GE(record.timing[0].e2e_ms, 1500u);
  EXPECT_LT(record.timing[0].e2e_ms, 61500u);
  EXPECT_EQ(record.done, 1);
}

TEST_F(ResultHandling, WordsNeitherInsertedNorOnTheClipboardAreNotClaimedToBeThere) {
  paste_outcome = PasteFailure{"clipboard: cannot open the X display; typing: refused", false};
  // Both tests that read the timing lines set this variable and record a stop press before the
  // handling starts.
  test::ScopedEnv timing("QUORBELL_TIMING", "1");
  record_stop_press(std::chrono::steady_clock::now());
  ::testing::internal::CaptureStderr();
  handle(transcript("hello"), std::chrono::steady_clock::now());
  std::string log = ::testing::internal::GetCapturedStderr();
  // The timing log must agree with the outcome: "words pasted" may not appear for words that were
  // not inserted.
  EXPECT_EQ(log.find("words pasted"), std::string::npos) << log;
  EXPECT_NE(log.find("ms  words not inserted\n"), std::string::npos) << log;
  EXPECT_FALSE(PASTED_FLAG.load());
  // The transcript is stored even though it reached neither the program nor the clipboard, so the
  // words are not lost.
  EXPECT_EQ(app_state().last_transcript.get(), "hello ");
  EXPECT_EQ(record.notifications, (std::vector<Notification>{{text("desktop.notify.notInserted.title"),
                                                              text("desktop.notify.notInserted.text")}}));
  EXPECT_EQ(record.done, 1);
}

TEST_F(ResultHandling, TypedWordsCountAsDelivered) {
  paste_outcome = Delivery::Typed;
  test::ScopedEnv timing("QUORBELL_TIMING", "1");
  record_stop_press(std::chrono::steady_clock::now());
  ::testing::internal::CaptureStderr();
  // No stop time is passed, yet the timing line is expected: it does not hang on this argument as
  // the timing report does.
  handle(transcript("hello"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ms  words typed\n"), std::string::npos);
  EXPECT_TRUE(PASTED_FLAG.load());
  EXPECT_TRUE(record.notifications.empty());
}

TEST_F(ResultHandling, OnlyAFreshRecordingSendsATimingReport) {
  handle(transcript("fresh"), std::chrono::steady_clock::now());
  ASSERT_EQ(record.timing.size(), 1u);
  // A transcript without an id still gets its report; the idempotency key goes along in any case.
  EXPECT_EQ(record.timing[0].transcription_id, std::nullopt);

  record = {};
  // This one has an id but no stop time, and sends nothing: the stop time decides, not the id.
  handle(transcript("retried", Json::object(), 7), std::nullopt);
  EXPECT_EQ(record.pasted.size(), 1u);
  EXPECT_TRUE(PASTED_FLAG.load());
  EXPECT_TRUE(record.timing.empty());
  EXPECT_EQ(record.done, 1);
}

// ---- quota hints ----

TEST_F(ResultHandling, TextWithQuotaExceededTellsOfTheQuotaInsteadOfTheLowTimeWarning) {
  // Three percent left would be a case for the low-time warning, but the code "quota_exceeded" in
  // the same answer takes precedence.
  const Json answer = {{"text", "partial words"},
                       {"code", "quota_exceeded"},
                       {"quota", {{"state", "anonymous"}, {"percent_remaining", 3}}}};
  handle(transcript("partial words", answer));
  EXPECT_EQ(record.pasted.size(), 1u);
  // The hint gets the whole answer, not just its quota part.
  EXPECT_EQ(record.out_of_quota, std::vector<Json>{answer});
  EXPECT_TRUE(record.notifications.empty());
  // Nothing is saved, so the warning that was held back does not count as shown.
  EXPECT_TRUE(record.saved.empty());
  EXPECT_EQ(record.events, std::vector<std::string>{"quota-changed"});
}

TEST_F(ResultHandling, LowTimeWarningShowsOncePerRenewalAndStateAndIsSavedFirst) {
  // A null renewal leaves the field out of the quota altogether, which the handling turns into the
  // key ending "none".
  auto answer = [](const char* state, Json renews) {
    Json quota = {{"state", state}, {"percent_remaining", 15}};
    if (!renews.is_null()) quota["cycle_renews_at"] = renews;
    return Json{{"text", "words"}, {"quota", quota}};
  };
  struct Step {
    Json answer;
    std::string key;  // empty: no warning
  };
  // The order matters, because the settings hold just the last key warned about. Step one stores
  // "signed_in:2026-03-07", so step two is quiet; step three differs in its state and replaces the
  // key with "anon:2026-03-07"; step five differs in its date alone. The last step is quiet for
  // another reason: the state "out_of_quota" gets no low-time warning, even with 15 percent given.
  const std::vector<Step> steps = {
      {answer("signed_in", "2026-03-07"), "signed_in:2026-03-07"},
      {answer("signed_in", "2026-03-07"), ""},
      {answer("anonymous", "2026-03-07"), "anon:2026-03-07"},
      {answer("anonymous", "2026-03-07"), ""},
      {answer("anonymous", "2026-04-07"), "anon:2026-04-07"},
      {answer("signed_in", nullptr), "signed_in:none"},
      {answer("signed_in", nullptr), ""},
      {answer("out_of_quota", nullptr), ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.answer.dump());
    // Only the record is cleared. The settings must carry over from step to step, as the stored
    // key is what is being tested.
    record = {};
    handle(transcript("words", step.answer));
    if (step.key.empty()) {
      EXPECT_TRUE(record.notifications.empty());
      EXPECT_TRUE(record.saved.empty());
      continue;
    }
    ASSERT_EQ(record.saved.size(), 1u);
    EXPECT_EQ(record.saved[0].low_time_warned, step.key);
    // The key has to be in the live settings as well as in the saved copy, or the next answer
    // would warn again.
    EXPECT_EQ(app_state().settings.get().low_time_warned, step.key);
    ASSERT_EQ(record.notifications.size(), 1u);
    EXPECT_EQ(record.notifications[0].first, text("desktop.notify.lowTime.title", {{"pct", "15"}}));
  }
}

// ---- every dictation ends with Done ----

TEST_F(ResultHandling, AFailingStepStillEndsWithDone) {
  // Everything but paste and notify keeps recording, so the Done calls are still counted.
  ResultEnvironment env = environment();
  // The return type must be spelled out: a body that only throws would be deduced as void, which
  // does not convert to PasteOutcome.
  env.paste = [](std::string_view, std::string_view, bool) -> PasteOutcome {
    throw std::runtime_error("broken paste");
  };
  env.notify = [](std::string_view, std::string_view) { throw std::runtime_error("broken notify"); };
  ::testing::internal::CaptureStderr();
  // The first call fails in the paste, the second, an error result, in the notification.
  handle_transcription_result_in(env, transcript("words"), kWebm, "key-1", std::nullopt);
  handle_transcription_result_in(env, ApiError::network("down"), kWebm, "key-1", std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One Done for each of the two calls, neither skipped nor doubled by the exception.
  EXPECT_EQ(record.done, 2);
  // The words are stored although the paste threw, so they can still be had afterwards.
  EXPECT_EQ(app_state().last_transcript.get(), "words ");
  EXPECT_TRUE(app_state().retry_recording.get());  // kept although the notification failed
  EXPECT_NE(log.find("[quorbell] transcription result: broken paste\n"), std::string::npos);
  EXPECT_NE(log.find("[quorbell] transcription result: broken notify\n"), std::string::npos);
}

// ---- a stream's error and the timing report, against the test service ----

TEST_F(ServiceCalls, AServiceErrorCodeOnTheStreamIsLoggedAsOneEscapedLine) {
  // Written raw to a terminal, this code would clear the screen, and its line break would start a
  // second line that looks like one of the program's own. dump() turns the control characters into
  // JSON escapes for the way; parsing brings them back.
  const Json error = {{"type", "error"}, {"code", "\x1B[2J\x1B[Hwiped\r\n[quorbell] forged line\x07"}};
  // The error comes in place of the result, so every sent byte has been acknowledged.
  service.script(Json{{"path", "/v1/transcribe/stream"},
                      {"after_end", Json::array({Json{{"text", error.dump()}}})}});
  StreamHandle stream = StreamHandle::start(api_client(), std::nullopt);
  stream.send_chunk(webm);
  StreamResult result = finish_stream(std::move(stream), "idem-13");

  AnswerWait wait(SteadyClock::now(), 3s, 2s);
  ::testing::internal::CaptureStderr();
  AnswerWait::Step step = wait.on_answer(WorkerAnswer{WorkerAnswer::Stream{std::move(result)}});
  // The whole output is compared: each control character appears as a visible escape, for instance
  // the byte 1B as the four characters \x1b, and the only real line break is the one that ends the
  // line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quorbell] stream fell back to a full upload: server: "
            "\\x1b[2J\\x1b[Hwiped\\r\\n[quorbell] forged line\\x07\n");
  auto* upload = std::get_if<AnswerWait::StartUpload>(&step);
  // Fatal, because the pointer is used on the next line. A step of another kind would give null
  // here.
  ASSERT_NE(upload, nullptr);
  // The reason is the plain word "server"; the service's own code shows up in the log line but not
  // here.
  EXPECT_EQ(upload->reason, "server");
}

TEST_F(ServiceCalls, TimingReportGoesOutInTheBackground) {
  // Uses the real environment instead of the recording one, so an actual request leaves the
  // process.
  process_result_environment().report_timing(31, "idem-12", 842);
  // The call may return before the request has arrived, so the log is awaited; read at once, it
  // could still be empty.
  Json log = service.wait_for([](const Json& record) { return !record["requests"].empty(); });
  ASSERT_EQ(log["requests"].size(), 1u);
  EXPECT_EQ(log["requests"][0]["target"], "/v1/transcribe/timing");
  // The body is compared as logged_body lays it out, with sorted keys and an indent of two. All
  // three values must arrive, the numbers as numbers.
  EXPECT_EQ(testing::logged_body(log["requests"][0]),
            "{\n  \"e2e_ms\": 842,\n  \"idempotency_key\": \"idem-12\",\n  \"transcription_id\": 31\n}");
}

}  // namespace
}  // namespace qb
