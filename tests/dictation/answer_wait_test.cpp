// The answer wait's choices, step by step without threads: which answer counts, when the
// full upload starts and with which reason, and when a slow stream gets it in parallel.
#include "dictation/answer_wait.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono_literals;

// The tests feed AnswerWait ready-made answers and instants and turn each step it returns into a
// short text that a table can compare. An answer comes either from the stream or from the full
// upload, and on_answer and on_tick share one record of whether an upload was already started, so
// the order of calls decides the outcome. The later tests check the plain functions behind
// on_tick: the threshold, the slowness rule and the reading of the progress. No clock is read;
// instants are counted from T0, which lies 1000 s after the clock's zero so that earlier instants
// can be formed too.
const auto T0 = SteadyClock::time_point{} + 1000s;

// The body goes in as raw text, so reading the transcript or the error code out of it is part of
// what is tested. Upload answers below are built already parsed.
WorkerAnswer stream_answer(uint16_t status, std::string body) {
  return WorkerAnswer{WorkerAnswer::Stream{StreamResult(StreamAnswer{status, std::move(body)})}};
}
WorkerAnswer stream_error(std::string text) {
  return WorkerAnswer{WorkerAnswer::Stream{fail(std::move(text))}};
}
WorkerAnswer upload_text(std::string text) {
  return WorkerAnswer{WorkerAnswer::Upload{TranscriptAnswer{Transcript{std::move(text), {}, {}}, Json()}}};
}
// Carries no error code, which is why the expected texts for upload errors end in a blank, as in
// "server 500 ".
WorkerAnswer upload_error(uint16_t status) {
  return WorkerAnswer{WorkerAnswer::Upload{ApiError{ServerError{"boom", std::nullopt, Json(), status}}}};
}

const std::string kStreamText = R"({"text":"from the stream","provider":"p","transcription_id":7})";

// What a step says, in a form a table can hold.
std::string describe(const AnswerWait::Step& step) {
  if (std::holds_alternative<AnswerWait::Wait>(step)) return "wait";
  if (std::holds_alternative<AnswerWait::UploadHere>(step)) return "upload here";
  if (auto* upload = std::get_if<AnswerWait::StartUpload>(&step)) return "upload " + upload->reason;
  // The other three kinds of step have returned by now; std::get would throw if a new kind were
  // added without a branch above.
  const TranscriptionResult& result = std::get<AnswerWait::Chosen>(step).result;
  if (result.ok()) return "text " + result->transcript.text;
  if (const ServerError* server = result.error().server()) {
    return "server " + std::to_string(server->status) + " " + server->code.value_or("");
  }
  return "network " + result.error().network()->text;
}

AnswerWait fresh_wait() { return AnswerWait(T0, 3s, 2s); }

TEST(AnswerWait, AnswersInOrderChooseTheResult) {
  struct Case {
    std::string name;
    bool hedged;  // a slow stream got the full upload before these answers
    std::vector<WorkerAnswer> answers;
    std::vector<std::string> steps;
  };
  std::vector<Case> cases;
  cases.push_back({"stream transcript", false, {stream_answer(200, kStreamText)}, {"text from the stream"}});
  // A server error that arrives over the stream is an answer, so it is final and no upload is
  // tried.
  cases.push_back({"stream server error",
                   false,
                   {stream_answer(503, R"({"code":"busy","error":"x"})")},
                   {"server 503 busy"}});
  // The exception among the server errors: a 401 with this code asks the caller to do the upload
  // itself instead of ending with the error.
  cases.push_back({"unknown device",
                   false,
                   {stream_answer(401, R"({"code":"unknown_device","error":"x"})")},
                   {"upload here"}});
  // The reason is the part of the error before the colon: "connect: Connection refused" gives
  // "connect".
  cases.push_back({"failed stream falls back",
                   false,
                   {stream_error("connect: Connection refused"), upload_text("from the upload")},
                   {"upload connect", "text from the upload"}});
  // With no colon the whole text is the reason, its blank turned into an underscore.
  cases.push_back({"dropped stream", false, {stream_error("stream dropped")}, {"upload stream_dropped"}});
  cases.push_back({"fallback upload error after the failure is the result",
                   false,
                   {stream_error("read: timed out"), upload_error(500)},
                   {"upload read", "server 500 "}});
  // The upload's error is held back as long as the stream may still bring a transcript.
  cases.push_back({"hedged upload error waits for the stream, whose transcript wins",
                   true,
                   {upload_error(500), stream_answer(200, kStreamText)},
                   {"wait", "text from the stream"}});
  // The held 429 becomes the result, not the stream's "closed", and no new upload follows.
  cases.push_back({"hedged upload error, then the stream fails: the upload error at once",
                   true,
                   {upload_error(429), stream_error("closed")},
                   {"wait", "server 429 "}});
  // The same two failures in the other order: the upload is already running, so the stream's
  // failure only waits for it.
  cases.push_back({"stream fails while the hedged upload runs: its answer is the result",
                   true,
                   {stream_error("closed"), upload_error(503)},
                   {"wait", "server 503 "}});
  cases.push_back({"hedged upload wins over a running stream", true, {upload_text("quick")}, {"text quick"}});

  for (auto& c : cases) {
    AnswerWait wait = fresh_wait();
    if (c.hedged) {
      // The acknowledgement is overdue in this pace, so the hedge starts after 1 ms, long before
      // the 3 s threshold. Without the hedge the table's steps would mean something else, hence
      // the assertion.
      ASSERT_EQ(describe(wait.on_tick(StreamPace{true, true, {}}, T0 + 1ms)), "upload hedged") << c.name;
    }
    std::vector<std::string> steps;
    // The answers are moved out of the table, so a case can be played only once.
    for (auto& answer : c.answers) steps.push_back(describe(wait.on_answer(std::move(answer))));
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

TEST(AnswerWait, OneUploadAtMostFallbackOrHedge) {
  // Hedged first: neither a later tick nor the stream's failure starts a second upload.
  AnswerWait hedged = fresh_wait();
  EXPECT_EQ(describe(hedged.on_tick(StreamPace{true, true, {}}, T0 + 1ms)), "upload hedged");
  EXPECT_EQ(describe(hedged.on_tick(StreamPace{true, true, {}}, T0 + 2ms)), "wait");
  EXPECT_EQ(describe(hedged.on_answer(stream_error("no_ack"))), "wait");

  // Fallen back first: no hedge afterwards, however slow.
  AnswerWait fallen = fresh_wait();
  EXPECT_EQ(describe(fallen.on_answer(stream_error("send: Broken pipe"))), "upload send");
  // Overdue, not connected and far past the threshold: each would call for a hedge, but the
  // fallback has used up the one upload.
  EXPECT_EQ(describe(fallen.on_tick(StreamPace{true, false, {}}, T0 + 10s)), "wait");
}

TEST(AnswerWait, HedgeThresholdGrowsWithTheFileUpToItsCap) {
  // Each full 240 bytes add 1 ms to the base: 239 bytes add nothing, and 100,000 / 240 = 416.6
  // adds 416. The last argument caps the addition, not the sum: 1,200,000 bytes reach 5000 ms
  // exactly, and 1,500,000 would add 6250 but stay at 8000 in total.
  const std::vector<std::pair<size_t, SteadyClock::duration>> cases = {
      {0, 3000ms}, {239, 3000ms}, {240, 3001ms}, {100'000, 3416ms}, {1'200'000, 8000ms}, {1'500'000, 8000ms}};
  for (auto [bytes, threshold] : cases) {
    EXPECT_EQ(hedge_threshold(bytes, 3000ms, 5000ms), threshold) << bytes;
  }
}

TEST(AnswerWait, SlowStreams) {
  const auto now = T0 + 100s;
  struct Case {
    std::string name;
    StreamPace pace;
    SteadyClock::duration waited;
    bool slow;
  };
  // An overdue acknowledgement needs no waiting time. Otherwise the threshold must be reached,
  // 3416 ms counting and 3415 not, and the stream must be unconnected or have caught up at least 3
  // s ago. A connected stream that has not caught up is not slow even after 60 s.
  const std::vector<Case> cases = {
      {"overdue acknowledgement, at once", {true, true, std::nullopt}, 0ms, true},
      {"not connected, before the threshold", {false, false, std::nullopt}, 3415ms, false},
      {"not connected, at the threshold", {false, false, std::nullopt}, 3416ms, true},
      {"connected, still acknowledging", {false, true, std::nullopt}, 60s, false},
      {"caught up 3 s ago", {false, true, now - 3s}, 3416ms, true},
      {"caught up 2.9 s ago", {false, true, now - 2900ms}, 3416ms, false},
      {"caught up 3 s ago, before the threshold", {false, true, now - 3s}, 3415ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_is_slow(c.pace, now, c.waited, 3416ms, 2s), c.slow) << c.name;
  }
}

TEST(AnswerWait, PaceIsReadFromTheProgress) {
  StreamProgress progress;
  progress.live = true;
  progress.ack_timeout_min = 3s;
  progress.waiting_since = T0;
  progress.caught_up_at = T0 - 1s;
  // Exactly 3 s after waiting_since is still on time and 3001 ms is overdue, so this limit is
  // exclusive, while the threshold in stream_is_slow includes its own value.
  StreamPace on_time = stream_pace(progress, T0 + 3s);
  EXPECT_FALSE(on_time.ack_overdue);
  EXPECT_TRUE(on_time.live);
  EXPECT_EQ(on_time.caught_up_at, T0 - 1s);
  EXPECT_TRUE(stream_pace(progress, T0 + 3001ms).ack_overdue);
}

}  // namespace
}  // namespace qb
