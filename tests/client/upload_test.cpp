// The stream: progress bookkeeping as tables, and every road of the stream thread as a
// scenario against qb-test-service over loopback, with shortened timings.
#include "client/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "base/json_parse.h"
#include "base/lib.h"
#include "tests/service/test_service.h"
#include "tests/support/deep_json.h"
#include "tests/support/hang_limit.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using testing::TestAuthority;
using testing::TestService;

const auto T0 = SteadyClock::time_point{} + 1000s;

// ---- StreamProgress ----

TEST(StreamProgress, AckTimeoutIsThreeRoundTripsWithinLimits) {
  StreamProgress p;
  const std::vector<std::pair<SteadyClock::duration, SteadyClock::duration>> cases = {
      {0s, 3s}, {1500ms, 4500ms}, {2s, 6s}, {3s, 8s}, {10s, 8s}};
  for (auto [rtt, timeout] : cases) {
    p.max_rtt = rtt;
    EXPECT_EQ(p.ack_timeout(), timeout);
  }
  p.max_rtt = 0s;
  p.waiting_since = T0;
  EXPECT_FALSE(p.ack_overdue(T0 + 3s));
  EXPECT_TRUE(p.ack_overdue(T0 + 3s + 1ns));
}

TEST(StreamProgress, AcksMoveForwardOnly) {
  StreamProgress p;
  p.handed = 300;
  p.on_sent(100, T0);
  EXPECT_EQ(p.waiting_since, T0);
  p.on_sent(200, T0 + 10ms);
  p.on_sent(300, T0 + 20ms);
  EXPECT_EQ(p.waiting_since, T0);  // the wait runs from the first unacknowledged send

  p.on_ack(200, 300, T0 + 110ms);  // progress restarts the wait
  EXPECT_EQ(p.acked, 200u);
  EXPECT_EQ(p.waiting_since, T0 + 110ms);
  EXPECT_EQ(p.max_rtt, 110ms);
  EXPECT_EQ(p.unacked.size(), 1u);

  p.on_ack(150, 300, T0 + 500ms);  // below acked: no change, the running wait stays
  EXPECT_EQ(p.acked, 200u);
  EXPECT_EQ(p.waiting_since, T0 + 110ms);

  p.waiting_since.reset();
  p.on_ack(150, 300, T0 + 600ms);  // no wait running and not all acknowledged: one starts
  EXPECT_EQ(p.waiting_since, T0 + 600ms);
  EXPECT_FALSE(p.caught_up_at);

  p.on_ack(300, 300, T0 + 700ms);  // everything: the wait ends and the stream caught up
  EXPECT_FALSE(p.waiting_since);
  EXPECT_EQ(p.caught_up_at, T0 + 700ms);
  EXPECT_EQ(p.max_rtt, 680ms);
  EXPECT_TRUE(p.unacked.empty());

  p.on_ack(300, 300, T0 + 900ms);  // caught_up_at keeps its first instant
  EXPECT_EQ(p.caught_up_at, T0 + 700ms);
}

TEST(StreamProgress, ResetKeepsHandedAndTheLastError) {
  StreamProgress p;
  p.handed = 50;
  p.live = true;
  p.acked = 40;
  p.max_rtt = 1s;
  p.on_sent(50, T0);
  p.reset(std::string("closed"));
  EXPECT_FALSE(p.live);
  EXPECT_EQ(p.acked, 0u);
  EXPECT_EQ(p.max_rtt, 0s);
  EXPECT_TRUE(p.unacked.empty());
  EXPECT_FALSE(p.waiting_since);
  EXPECT_EQ(p.handed, 50u);
  EXPECT_EQ(p.last_error, "closed");
  p.reset(std::nullopt);
  EXPECT_EQ(p.last_error, "closed");
}

TEST(StreamText, FallbackReasonsAndAddresses) {
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"open_timeout", "open_timeout"},   {"connect: Connection refused", "connect"},
      {"send: Broken pipe", "send"},      {"read: timed out", "read"},
      {"closed", "closed"},               {"no_ack", "no_ack"},
      {"server: quota", "server"},        {"stream dropped", "stream_dropped"},
      {"stream thread failed", "stream_thread_failed"}, {"  a b : c", "a_b"}};
  for (const auto& [error, reason] : reasons) EXPECT_EQ(stream_fallback_reason(error), reason);
  EXPECT_EQ(stream_address("https://api.test//"), "wss://api.test/v1/transcribe/stream");
  EXPECT_EQ(stream_address("http://127.0.0.1:9"), "ws://127.0.0.1:9/v1/transcribe/stream");
  EXPECT_EQ(stream_address("api.test/"), "api.test/v1/transcribe/stream");
}

// ---- against the test service ----

StreamTimings fast_timings() {
  StreamTimings t;
  t.open_timeout = 600ms;
  t.connect_slice = 10ms;
  t.retry_pause = 30ms;
  t.final_read = 1500ms;
  t.answer_limit = 4000ms;
  t.ack_timeout_min = 300ms;
  t.ack_timeout_max = 800ms;
  t.socket = ws::Limits{3000ms, 3000ms};
  return t;
}

std::vector<uint8_t> piece(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Waits until the progress record satisfies `done`; fails the test when it hangs.
template <class Done>
void wait_progress(const SharedProgress& progress, Done done) {
  const auto deadline = SteadyClock::now() + test::kHangLimit;
  while (!progress->with(done)) {
    if (SteadyClock::now() >= deadline) {
      ADD_FAILURE() << "the stream's progress did not reach the awaited state in time";
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// The error that ended the last connection, once a new cycle has recorded it.
std::string wait_last_error(const SharedProgress& progress) {
  std::string error;
  wait_progress(progress, [&error](StreamProgress& p) {
    error = p.last_error.value_or("");
    return p.last_error.has_value();
  });
  return error;
}

// Waits until a connection is open and its replay complete.
void wait_live(const SharedProgress& progress) {
  wait_progress(progress, [](StreamProgress& p) { return p.live; });
}

// A stream thread driven directly through its channel, for roads the finisher would cut short.
struct DirectStream {
  Sender<StreamMessage> messages;
  SharedProgress progress;
  std::future<StreamResult> result;

  void chunk(size_t n, uint8_t value = 1) {
    messages.send(StreamMessage{StreamMessage::Chunk{piece(n, value)}});
  }
  void end(std::string key = "key") {
    messages.send(StreamMessage{StreamMessage::End{std::move(key), std::nullopt}});
  }
  StreamResult get() {
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
    return result.get();
  }
};

// What the service recorded of one connection: its text frames, its audio bytes and the
// offset of its first audio frame.
std::vector<std::string> texts(const nlohmann::json& stream) {
  std::vector<std::string> out;
  for (const auto& f : stream["frames"]) {
    if (f.contains("text")) out.push_back(f["text"]);
  }
  return out;
}

uint64_t audio_bytes(const nlohmann::json& stream) {
  uint64_t total = 0;
  for (const auto& f : stream["frames"]) {
    if (f.contains("binary")) total += f["binary"].get<uint64_t>();
  }
  return total;
}

uint64_t first_offset(const nlohmann::json& stream) {
  for (const auto& f : stream["frames"]) {
    if (f.contains("offset")) return f["offset"];
  }
  return UINT64_MAX;
}

// The record once every connection has ended on the service's side.
nlohmann::json wait_all_ended(const TestService& service) {
  return service.wait_for([](const nlohmann::json& l) {
    return std::all_of(l["streams"].begin(), l["streams"].end(),
                       [](const nlohmann::json& s) { return s["ended"] != ""; });
  });
}

class StreamScenario : public ::testing::Test {
 protected:
  ApiClient client(std::optional<std::string> token = {}) const {
    return ApiClient{service.base(), "0.1.67", "dev-1", "en", std::move(token), "Linux"};
  }

  DirectStream direct(StreamTimings timings = fast_timings()) {
    auto [sender, receiver] = make_channel<StreamMessage>();
    DirectStream d;
    d.messages = std::move(sender);
    d.progress = std::make_shared<Guarded<StreamProgress>>();
    d.progress->with([&](StreamProgress& p) {
      p.ack_timeout_min = timings.ack_timeout_min;
      p.ack_timeout_max = timings.ack_timeout_max;
    });
    d.result = std::async(std::launch::async, [c = client(), rx = std::move(receiver),
                                               progress = d.progress, timings]() mutable {
      return stream_session(c, std::nullopt, rx, progress, timings);
    });
    return d;
  }

  void rule(nlohmann::json r) {
    r["path"] = "/v1/transcribe/stream";
    service.script(r);
  }

  nlohmann::json wait_streams(size_t n) {
    return service.wait_for([n](const nlohmann::json& l) { return l["streams"].size() >= n; });
  }

  // The record once the stream with this index has ended on the service's side.
  nlohmann::json wait_ended(size_t index) {
    return service.wait_for([index](const nlohmann::json& l) {
      return l["streams"].size() > index && l["streams"][index]["ended"] != "";
    });
  }

  TestService service;
};

TEST_F(StreamScenario, WholeStreamWithPauseMark) {
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
  handle.send_chunk(piece(100, 1));
  handle.send_chunk({});  // dropped
  wait_live(handle.progress());
  handle.send_chunk(piece(50, 2));
  handle.speculate();
  handle.speculate();  // the same total: nothing
  handle.send_chunk(piece(25, 3));
  EXPECT_EQ(handle.handed(), 175u);
  EXPECT_EQ(handle.last_speculated(), 150u);
  StreamResult result = finish_stream(std::move(handle), "idem-key");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200);
  auto answer = nlohmann::json::parse(result->body);
  EXPECT_EQ(answer["text"], "test transcript");

  nlohmann::json stream = wait_ended(0)["streams"][0];
  EXPECT_EQ(texts(stream),
            (std::vector<std::string>{
                R"({"attempt":1,"device_id":"dev-1","ext_version":"0.1.67","mime":"audio/webm","style_lang":null,"token":null,"type":"start","ui_lang":"en"})",
                R"({"bytes":150,"type":"speculate"})",
                R"({"bytes":175,"idempotency_key":"idem-key","speculated_bytes":150,"type":"end"})"}));
  EXPECT_EQ(audio_bytes(stream), 175u);
  EXPECT_EQ(stream["ended"], "closed by client");
  EXPECT_EQ(service.log()["streams"].size(), 1u);
}

TEST_F(StreamScenario, StartMessageCarriesTokenAndLanguage) {
  StreamHandle handle = StreamHandle::start(client("tok"), std::string("fr"), fast_timings());
  wait_live(handle.progress());
  handle.send_chunk(piece(10, 1));
  handle.speculate();
  handle.clear_speculation();  // speech resumed: no speculated_bytes at the end
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();
  auto t = texts(wait_ended(0)["streams"][0]);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0],
            R"({"attempt":1,"device_id":"dev-1","ext_version":"0.1.67","mime":"audio/webm","style_lang":"fr","token":"tok","type":"start","ui_lang":"en"})");
  EXPECT_EQ(t[2], R"({"bytes":10,"idempotency_key":"k","type":"end"})");
}

TEST_F(StreamScenario, PauseMarkBeforeAnyChunkSendsNothing) {
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
  handle.speculate();
  EXPECT_FALSE(handle.last_speculated());
  handle.send_chunk(piece(10, 1));
  ASSERT_TRUE(finish_stream(std::move(handle), "k").ok());
  EXPECT_EQ(texts(wait_ended(0)["streams"][0]).size(), 2u);
}

TEST_F(StreamScenario, FailedAttemptRetriesAndReplaysFromByteZero) {
  rule({{"refuse", true}});
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
  handle.send_chunk(piece(40, 1));
  handle.send_chunk(piece(60, 2));
  wait_live(handle.progress());
  handle.send_chunk(piece(5, 3));
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();
  nlohmann::json log = wait_ended(1);
  EXPECT_EQ(log["streams"][0]["ended"], "refused");
  const auto& second = log["streams"][1];
  EXPECT_EQ(nlohmann::json::parse(texts(second)[0])["attempt"], 2);
  EXPECT_EQ(audio_bytes(second), 105u);
  EXPECT_EQ(first_offset(second), 0u);
}

TEST_F(StreamScenario, LostConnectionsReplayEverything) {
  // Closed by the service, then reset, then no acknowledgements at all: each costs one
  // connection, and every new one begins again at byte 0.
  rule({{"close_after", 30}});
  rule({{"reset_after", 30}});
  rule({{"ack", "none"}});
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
  SharedProgress progress = handle.progress();
  handle.send_chunk(piece(30, 1));
  wait_ended(0);
  handle.send_chunk(piece(1, 2));
  wait_ended(1);
  handle.send_chunk(piece(1, 3));
  wait_ended(2);  // dropped for "no_ack"
  handle.send_chunk(piece(1, 4));
  nlohmann::json log = wait_streams(4);
  wait_live(progress);
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();
  log = wait_ended(3);
  ASSERT_EQ(log["streams"].size(), 4u);
  EXPECT_EQ(log["streams"][0]["ended"], "closed by service");
  EXPECT_EQ(log["streams"][1]["ended"], "reset by service");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(nlohmann::json::parse(texts(log["streams"][i])[0])["attempt"], i + 1);
    EXPECT_EQ(first_offset(log["streams"][i]), 0u);
  }
  EXPECT_EQ(audio_bytes(log["streams"][3]), 33u);
  auto end = nlohmann::json::parse(texts(log["streams"][3]).back());
  EXPECT_EQ(end["bytes"], 33);
}

TEST_F(StreamScenario, EightFailedAttemptsDrainUntilEnd) {
  rule({{"refuse", true}, {"times", 0}});
  DirectStream d = direct();
  d.chunk(10);
  wait_streams(8);
  d.chunk(10);  // discarded
  d.end();
  StreamResult result = d.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("connect: ", 0), 0u) << result.error();
  EXPECT_EQ(service.log()["streams"].size(), 8u);
}

TEST_F(StreamScenario, SlowAttemptGetsAParallelOne) {
  rule({{"handshake_delay_ms", 2000}});
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
  handle.send_chunk(piece(20, 1));
  nlohmann::json log = wait_streams(2);
  wait_live(handle.progress());
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();
  log = wait_ended(1);
  // The second attempt connected first and carried the stream, numbered 2.
  const auto& used = log["streams"][1];
  EXPECT_EQ(nlohmann::json::parse(texts(used)[0])["attempt"], 2);
  EXPECT_EQ(audio_bytes(used), 20u);
  // The first one's late connection is closed unused.
  log = wait_ended(0);
  EXPECT_TRUE(texts(log["streams"][0]).empty());
}

TEST_F(StreamScenario, TwoPendingAttemptsStartNoThird) {
  rule({{"handshake_delay_ms", 3000}, {"times", 2}});
  DirectStream d = direct();
  d.chunk(10);
  wait_streams(2);
  // At the next deadlines both are still pending: no third attempt, "open_timeout" stands.
  // Nothing announces an attempt not made: the test lets two more open deadlines pass.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(service.log()["streams"].size(), 2u);
  d.end();  // more than one attempt started: ends with the current error at once
  StreamResult result = d.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "open_timeout");
}

TEST_F(StreamScenario, EndWhileFirstAttemptConnectsIsHeld) {
  rule({{"handshake_delay_ms", 150}});
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
  handle.send_chunk(piece(70, 1));
  handle.speculate();
  StreamResult result = finish_stream(std::move(handle), "held");
  ASSERT_TRUE(result.ok()) << result.error();
  auto t = texts(wait_ended(0)["streams"][0]);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1], R"({"bytes":70,"idempotency_key":"held","type":"end"})");  // no speculated_bytes
}

TEST_F(StreamScenario, HeldEndRoadsThatFail) {
  rule({{"handshake_delay_ms", 100}, {"refuse", true}});
  StreamHandle refused = StreamHandle::start(client(), std::nullopt, fast_timings());
  refused.send_chunk(piece(5, 1));
  StreamResult a = finish_stream(std::move(refused), "k");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().rfind("connect: ", 0), 0u) << a.error();

  rule({{"handshake_delay_ms", 2000}});
  StreamHandle slow = StreamHandle::start(client(), std::nullopt, fast_timings());
  slow.send_chunk(piece(5, 1));
  auto start = SteadyClock::now();
  StreamResult b = finish_stream(std::move(slow), "k");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "open_timeout");
  EXPECT_LT(SteadyClock::now() - start, 1500ms);
}

TEST_F(StreamScenario, AbortWhileConnectingAndWhileStreaming) {
  rule({{"handshake_delay_ms", 1000}});
  DirectStream connecting = direct();
  connecting.chunk(5);
  connecting.messages.send(StreamMessage{StreamMessage::Abort{}});
  EXPECT_EQ(connecting.get().error(), "aborted");

  service.reset();
  // One connection however busy the machine: a late ack would start a second attempt,
  // which the abort would find in place of the first.
  StreamTimings timings = fast_timings();
  timings.open_timeout = 5000ms;
  timings.ack_timeout_min = timings.ack_timeout_max = 5000ms;
  DirectStream streaming = direct(timings);
  streaming.chunk(5);
  // The aborted connect may still complete its handshake late; the stream that carries
  // audio is the one to watch.
  size_t index = 0;
  service.wait_for([&](const nlohmann::json& l) {
    for (size_t i = 0; i < l["streams"].size(); ++i) {
      if (!l["streams"][i]["sent"].empty()) {
        index = i;
        return true;
      }
    }
    return false;
  });
  streaming.messages.send(StreamMessage{StreamMessage::Abort{}});
  EXPECT_EQ(streaming.get().error(), "aborted");
  nlohmann::json stream = wait_ended(index)["streams"][index];
  ASSERT_FALSE(texts(stream).empty());
  EXPECT_EQ(texts(stream).back(), R"({"type":"abort"})");
  EXPECT_EQ(stream["ended"], "closed by client");
}

TEST_F(StreamScenario, ServiceErrorDrainsWithoutReconnecting) {
  rule({{"error_after", 10}, {"error_code", "quota_exceeded"}});
  rule({{"error_after", 10}, {"error_code", nullptr}});
  // One connection per stream however busy the machine: no parallel attempt. Acks are due
  // quickly, so chunks handed after the error would read as a missed ack if it were not recorded.
  StreamTimings timings = fast_timings();
  timings.open_timeout = 5000ms;
  timings.ack_timeout_min = timings.ack_timeout_max = 50ms;
  for (std::string expected : {"server: quota_exceeded", "server: error"}) {
    size_t before = service.log()["streams"].size();
    StreamHandle handle = StreamHandle::start(client(), std::nullopt, timings);
    SharedProgress progress = handle.progress();
    handle.send_chunk(piece(10, 1));
    // Once the stream has read the error it drops the connection, records the error and
    // drains: the next chunk is discarded.
    wait_ended(before);
    EXPECT_EQ(wait_last_error(progress), expected);
    handle.send_chunk(piece(10, 2));
    StreamResult result = finish_stream(std::move(handle), "k");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), expected);
  }
  EXPECT_EQ(service.log()["streams"].size(), 2u);
}

TEST_F(StreamScenario, WorkerGoneEndsTheStream) {
  DirectStream d = direct();
  d.chunk(5);
  wait_streams(1);
  service.wait_for([](const nlohmann::json& l) { return !l["streams"][0]["sent"].empty(); });
  d.messages.reset();
  EXPECT_EQ(d.get().error(), "stream dropped");
}

// A service that stops reading: once its kernel buffers are full, a send has to time out.
// The pieces stay within the service's frame limit; together they outgrow any buffering.
constexpr size_t kBigPiece = 1u << 20;
constexpr size_t kBigPieces = 16;

// The limits leave room for an instrumented build on a busy machine, whose service may pause
// for seconds while it reads the 16 MiB (over 4 s under ThreadSanitizer beside eight busy
// cores): only the stall, longer than the send limit, may fail a send; a late first handshake
// leaves the test seconds to hand over the end before it (over 3 s there).
constexpr int64_t kStallMs = 20000;
constexpr int64_t kLateHandshakeMs = 10000;

StreamTimings stalled_send_timings() {
  StreamTimings t = fast_timings();
  t.open_timeout = 30000ms;                         // the slow handshakes stay one attempt
  t.ack_timeout_min = t.ack_timeout_max = 30000ms;  // the send limit strikes first
  t.socket = ws::Limits{.connect = 30000ms, .send = 10000ms};
  t.final_read = 10000ms;
  t.answer_limit = 60000ms;
  return t;
}

TEST_F(StreamScenario, ReplaySendFailureReconnectsWithTheHeldEnd) {
  // The first connection opens late, so the end is held; its service stops reading during
  // the replay. The next connection replays from byte 0 and ends at once with the same key.
  rule({{"handshake_delay_ms", kLateHandshakeMs}, {"stall_after", kBigPiece}, {"stall_ms", kStallMs}});
  rule({{"handshake_delay_ms", 300}});  // keeps the gap between the connections in view
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, stalled_send_timings());
  SharedProgress progress = handle.progress();
  for (size_t i = 0; i < kBigPieces; ++i) handle.send_chunk(piece(kBigPiece, static_cast<uint8_t>(i)));
  handle.speculate();  // a held end never carries it
  const int64_t end_handed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    SteadyClock::now().time_since_epoch()).count();
  auto result = std::async(std::launch::async, [&handle] { return finish_stream(std::move(handle), "held"); });

  const std::string error = wait_last_error(progress);
  EXPECT_EQ(error.rfind("send: ", 0), 0u) << error;
  StreamResult outcome = result.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  const uint64_t total = kBigPiece * kBigPieces;
  nlohmann::json log = wait_all_ended(service);
  const auto& stalled = log["streams"][0];
  EXPECT_EQ(stalled["ended"], "stalled by service");
  EXPECT_GT(stalled["frames"][0]["at_us"].get<int64_t>(), end_handed_us);  // the end came first
  EXPECT_EQ(texts(stalled).size(), 1u);  // start only: the end never went out
  EXPECT_LT(audio_bytes(stalled), total);
  // The connection that carried the stream: each cycle made one attempt.
  const auto& last = log["streams"].back();
  auto t = texts(last);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(t[0])["attempt"], log["streams"].size());
  EXPECT_EQ(t[1], R"({"bytes":16777216,"idempotency_key":"held","type":"end"})");
  EXPECT_EQ(first_offset(last), 0u);
  EXPECT_EQ(audio_bytes(last), total);
}

TEST_F(StreamScenario, ChunkSendFailureWhileStreamingReconnects) {
  rule({{"stall_after", 1001}, {"stall_ms", kStallMs}});
  rule({{"handshake_delay_ms", 300}});
  StreamHandle handle = StreamHandle::start(client(), std::nullopt, stalled_send_timings());
  SharedProgress progress = handle.progress();
  handle.send_chunk(piece(1000, 1));
  wait_progress(progress, [](StreamProgress& p) { return p.live && p.acked == 1000; });
  for (size_t i = 0; i < kBigPieces; ++i) handle.send_chunk(piece(kBigPiece, static_cast<uint8_t>(i)));

  const std::string error = wait_last_error(progress);
  EXPECT_EQ(error.rfind("send: ", 0), 0u) << error;
  wait_live(progress);
  handle.send_chunk(piece(10, 2));
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();

  const uint64_t total = 1000 + kBigPiece * kBigPieces + 10;
  nlohmann::json log = wait_all_ended(service);
  const auto& stalled = log["streams"][0];
  EXPECT_EQ(stalled["ended"], "stalled by service");
  EXPECT_EQ(texts(stalled).size(), 1u);
  EXPECT_GT(audio_bytes(stalled), 1000u);
  EXPECT_LT(audio_bytes(stalled), total);
  const auto& last = log["streams"].back();
  auto t = texts(last);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(t[0])["attempt"], log["streams"].size());
  EXPECT_EQ(nlohmann::json::parse(t[1])["bytes"], total);
  EXPECT_EQ(first_offset(last), 0u);
  EXPECT_EQ(audio_bytes(last), total);
}

nlohmann::json text_frame(const std::string& text) { return nlohmann::json{{"text", text}}; }
nlohmann::json frame(const char* kind, nlohmann::json value) {
  nlohmann::json f;
  f[kind] = std::move(value);
  return f;
}
// A rule that sends these frames after the start ("after_start") or the end ("after_end").
nlohmann::json frames(const char* when, std::vector<nlohmann::json> list) {
  nlohmann::json r;
  r[when] = list;
  return r;
}

struct AfterEndCase {
  nlohmann::json rule;
  std::string expect;  // "ok:<status>:<body>" or the error text
};

std::string describe(const StreamResult& r) {
  return r.ok() ? "ok:" + std::to_string(r->status) + ":" + r->body : r.error();
}

TEST_F(StreamScenario, AwaitingResultRoads) {
  const std::vector<AfterEndCase> cases = {
      {{{"result_status", 503}, {"result_body", "busy"}}, "ok:503:busy"},
      {frames("after_end", {text_frame(R"({"type":"error","code":"no_speech"})")}), "server: no_speech"},
      {frames("after_end", {frame("close", true)}), "closed"},
      {frames("after_end", {frame("reset", true)}), "read: "},
      {{{"no_result", true}}, "read: timed out"},
      // Acks every 300 ms keep a 2 s wait alive past the 1.5 s read time-out.
      {{{"keepalive_ms", 300}, {"result_delay_ms", 2000}, {"result_body", "late"}}, "ok:200:late"},
      // ...but never past the whole limit after end.
      {{{"keepalive_ms", 300}, {"result_delay_ms", 6000}}, "read: no result in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    rule(c.rule);
    StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
    handle.send_chunk(piece(8, 1));
    wait_live(handle.progress());
    std::string got = describe(finish_stream(std::move(handle), "k"));
    if (c.expect == "read: ") {
      EXPECT_EQ(got.rfind("read: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

// The finisher falls back without waiting for the stream thread. Each road has a service of
// its own: connect attempts of an abandoned stream may still reach the service and would take
// the next road's scripted faults.
TEST_F(StreamScenario, FinisherFallsBackAtOnceWhenAcknowledgementsAreOverdue) {
  // "no_ack", whether the finisher comes while the acknowledgement is overdue or once the
  // stream thread has given the connection up (the next handshake is held, so that state lasts).
  rule({{"ack", "none"}});
  rule({{"ack", "none"}, {"handshake_delay_ms", 3000}, {"times", 0}});
  StreamTimings slow_acks = fast_timings();
  slow_acks.ack_timeout_min = slow_acks.ack_timeout_max = 200ms;
  StreamHandle overdue = StreamHandle::start(client(), std::nullopt, slow_acks);
  const SharedProgress progress = overdue.progress();
  overdue.send_chunk(piece(5, 1));
  wait_progress(progress, [](StreamProgress& p) {
    return p.ack_overdue(SteadyClock::now()) || (!p.live && p.last_error == "no_ack");
  });
  EXPECT_EQ(finish_stream(std::move(overdue), "k").error(), "no_ack");
}

TEST_F(StreamScenario, FinisherFallsBackAtOnceBetweenConnections) {
  // The error that broke the last connection.
  rule({{"close_after", 5}});
  rule({{"handshake_delay_ms", 3000}});
  StreamHandle replacing = StreamHandle::start(client(), std::nullopt, fast_timings());
  const SharedProgress progress = replacing.progress();
  replacing.send_chunk(piece(5, 1));
  wait_last_error(progress);
  EXPECT_EQ(finish_stream(std::move(replacing), "k").error(), "closed");
}

// An "error" message nested `levels` deep.
std::string deep_error(size_t levels) {
  return R"({"type":"error","code":"deep","x":)" + test::nested_arrays(levels - 1) + "}";
}

// Everything odd the service may send: the stream never crashes or hangs, and each case
// ends on its own road.
TEST_F(StreamScenario, BadInputFromTheService) {
  const std::string invalid_utf8 = base64_encode(std::string_view("{\"type\":\"ack\",\"x\":\"\xFF\"}"));
  const std::vector<AfterEndCase> during = {
      {frames("after_start",
              {text_frame(R"({"type":"ack","bytes":)"), text_frame(R"({"type":5})"),
               text_frame(R"([1,2,3])"), text_frame(R"({"type":"ack","bytes":"12"})"),
               text_frame(R"({"type":"ack","bytes":-1})"),
               text_frame(R"({"type":"ack","bytes":1e300})"),
               text_frame(R"({"type":"ack","bytes":18446744073709551615})"),
               text_frame(R"({"type":"ack","bytes":99999999999999999999999})"),
               text_frame(R"({"type":"mystery","bytes":1})"),
               text_frame(R"({"type":"result","status":200,"body":"too early"})"),
               frame("binary", 64)}),
       "ok:200:{\"provider\":\"test\""},
      {frames("after_start", {frame("text_base64", invalid_utf8)}), "connect-again"},
      {frames("after_start", {text_frame(R"({"type":"error","code":5})")}), "server: error"},
      {frames("after_start", {frame("binary", (16u << 20) + 1)}), "connect-again"},
      // A message nested as deep as the program reads is read; deeper ones are ignored.
      {frames("after_start", {text_frame(deep_error(kJsonDepthLimit))}), "server: deep"},
      {frames("after_start", {text_frame(deep_error(kJsonDepthLimit + 1)), text_frame(deep_error(100000))}),
       "ok:200:{\"provider\":\"test\""},
  };
  for (const auto& c : during) {
    SCOPED_TRACE(c.rule.dump().substr(0, 300));
    service.reset();
    rule(c.rule);
    StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
    SharedProgress progress = handle.progress();
    handle.send_chunk(piece(8, 1));
    if (c.expect == "connect-again") {
      // The bad frame broke the connection: the next one carries the stream.
      wait_streams(2);
      wait_live(progress);
      StreamResult r = finish_stream(std::move(handle), "k");
      ASSERT_TRUE(r.ok()) << r.error();
      continue;
    }
    if (c.expect.rfind("server:", 0) == 0) {
      wait_ended(0);  // the stream drops the connection and drains
    } else {
      // The service sends its frames before it acknowledges the audio, so once the ack
      // is in, the stream has read them all.
      wait_progress(progress, [](StreamProgress& p) { return p.acked >= 8; });
    }
    std::string got = describe(finish_stream(std::move(handle), "k"));
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << got;
    EXPECT_EQ(service.log()["streams"].size(), 1u);
  }

  auto result_frames = [](std::vector<std::string> texts) {
    std::vector<nlohmann::json> list;
    for (auto& t : texts) list.push_back(t.empty() ? frame("binary", 3) : text_frame(t));
    return frames("after_end", list);
  };
  const std::vector<AfterEndCase> results = {
      {result_frames({R"({"type":"result","body":"b"})"}), "ok:500:b"},
      {result_frames({R"({"type":"result","status":"200","body":"b"})"}), "ok:500:b"},
      {result_frames({R"({"type":"result","status":-1,"body":"b"})"}), "ok:500:b"},
      {result_frames({R"({"type":"result","status":200.0,"body":"b"})"}), "ok:500:b"},
      {result_frames({R"({"type":"result","status":70000,"body":"b"})"}), "ok:4464:b"},
      {result_frames({R"({"type":"result","status":200,"body":{"text":"x"}})"}), "ok:200:"},
      {result_frames({R"({"type":"result","status":200)", "", R"({"type":"result","status":201})"}),
       "ok:201:"},
      {result_frames({R"({"type":"result","status":200,"body":"b","x":)" + test::nested_arrays(100000) + "}",
                      R"({"type":"result","status":201})"}),
       "ok:201:"},
  };
  for (const auto& c : results) {
    SCOPED_TRACE(c.rule.dump());
    rule(c.rule);
    StreamHandle handle = StreamHandle::start(client(), std::nullopt, fast_timings());
    handle.send_chunk(piece(8, 1));
    wait_live(handle.progress());
    EXPECT_EQ(describe(finish_stream(std::move(handle), "k")), c.expect);
  }
}

TEST_F(StreamScenario, UnusableAddressesFailOnConnect) {
  ApiClient odd = client();
  odd.base = "api.test";  // no scheme: used unchanged, refused by the WebSocket client
  DirectStream d;
  {
    auto [sender, receiver] = make_channel<StreamMessage>();
    d.messages = std::move(sender);
    d.progress = std::make_shared<Guarded<StreamProgress>>();
    d.result = std::async(std::launch::async, [odd, rx = std::move(receiver), p = d.progress]() mutable {
      return stream_session(odd, std::nullopt, rx, p, fast_timings());
    });
  }
  EXPECT_EQ(wait_last_error(d.progress), "connect: not a ws or wss address");
  d.end();
  EXPECT_EQ(d.get().error(), "connect: not a ws or wss address");

  ApiClient bad_agent = client();
  bad_agent.ext_version = "1\r\n2";
  StreamHandle handle = StreamHandle::start(bad_agent, std::nullopt, fast_timings());
  EXPECT_EQ(finish_stream(std::move(handle), "k").error(), "connect: bad user agent");
}

// wss against the test service's TLS front, with a throwaway authority trusted through
// SSL_CERT_FILE, which the client's default verify paths honour.
TEST(StreamOverTls, WholeStreamAndNoRedirectToPlainWs) {
  TestAuthority authority;
  TestAuthority::Issued issued = authority.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  setenv("SSL_CERT_FILE", authority.certificate().c_str(), 1);
  TestService service({.tls = std::pair(issued.certificate, issued.key)});
  const ApiClient client{"https://localhost:" + std::to_string(service.tls_port()), "0.1.67", "dev-1",
                         "en", std::nullopt, "Linux"};

  StreamTimings timings = fast_timings();
  timings.open_timeout = 5000ms;  // one attempt per stream, however slow the handshakes
  StreamHandle handle = StreamHandle::start(client, std::nullopt, timings);
  handle.send_chunk(piece(100, 1));
  wait_live(handle.progress());
  handle.send_chunk(piece(50, 2));
  StreamResult result = finish_stream(std::move(handle), "k");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(nlohmann::json::parse(result->body)["text"], "test transcript");
  nlohmann::json stream = service.wait_for([](const nlohmann::json& l) {
    return !l["streams"].empty() && l["streams"][0]["ended"] != "";
  })["streams"][0];
  EXPECT_EQ(texts(stream).back(), R"({"bytes":150,"idempotency_key":"k","type":"end"})");
  EXPECT_EQ(stream["ended"], "closed by client");

  // Every attempt is sent to the plain address, and none follows it.
  service.script({{"path", "/v1/transcribe/stream"},
                  {"redirect", "ws://localhost:" + std::to_string(service.port()) + "/v1/transcribe/stream"},
                  {"times", 0}});
  StreamHandle redirected = StreamHandle::start(client, std::nullopt, timings);
  redirected.send_chunk(piece(5, 1));
  EXPECT_EQ(describe(finish_stream(std::move(redirected), "k")), "connect: redirect from wss to ws refused");
  nlohmann::json log = wait_all_ended(service);
  for (size_t i = 1; i < log["streams"].size(); ++i) {
    EXPECT_EQ(log["streams"][i]["ended"], "declined");
    EXPECT_EQ(log["streams"][i]["target"], "/v1/transcribe/stream");
  }
}

}  // namespace
}  // namespace qb
