// The recording worker driven as the controller drives it: synthesised speech in 10 ms
// capture chunks, the end of the capture, then the stop signal. The stream goes to
// qb-test-service over loopback; the full uploads are real uploads to the same service.
// What reaches the hand-over, the uploads, the events and the notifications is recorded
// through the worker's environment.
#include "dictation/recording_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "app/state.h"
#include "audio/webm.h"
#include "mic/micvol.h"
#include "tests/service/test_service.h"
#include "tests/support/test_state.h"
#include "tests/support/wav_file.h"
#include "tests/support/webm_reader.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using testing::TestService;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<float>;

// Opus has no 44.1 kHz mode, so this rate also makes the worker convert the sound before encoding.
// One 10 ms chunk is 441 samples.
constexpr uint32_t kRate = 44100;
constexpr size_t kChunk = kRate / 100;  // 10 ms capture callbacks
const std::string kDevice = "Test microphone";

// Synthesised words at the capture rate, without the quiet the synthesiser puts around them.
Samples speak(const std::string& words) {
  // mkdtemp writes the folder's name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/qb-worker-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  const std::string folder = pattern;
  // The words stand between single quotes in a shell command, so they must not contain an
  // apostrophe. flite writes at its own rate, and ffmpeg then converts the file to mono at kRate.
  // Both programs must be on the path.
  const std::string command = "flite -voice slt -t '" + words + "' -o " + folder +
                              "/raw.wav && ffmpeg -v error -y -i " + folder + "/raw.wav -ar " +
                              std::to_string(kRate) + " -ac 1 " + folder + "/speech.wav";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot synthesise speech");
  auto audio = bench::read_wav(folder + "/speech.wav");
  // Removed before the result is checked, so a file that cannot be read leaves no folder behind.
  std::filesystem::remove_all(folder);
  if (!audio) throw std::runtime_error(audio.error());
  auto loud = [](float s) { return std::abs(s) >= 0.01f; };
  auto first = std::find_if(audio->samples.begin(), audio->samples.end(), loud);
  // base() of a reverse iterator points one past the element found, which is just the end that the
  // range below needs to include the last loud sample.
  auto last = std::find_if(audio->samples.rbegin(), audio->samples.rend(), loud).base();
  return Samples(first, last);
}

// 800 ms gives 44100 * 800 / 1000 = 35280 samples. The product is worked out in 32 bits, so ms
// must stay below about 97 seconds.
Samples quiet(uint32_t ms) { return Samples(kRate * ms / 1000, 0.0f); }

// Faint noise: sound from the microphone, but nothing like speech.
Samples hiss(uint32_t ms) {
  Samples out(kRate * ms / 1000);
  // A fixed seed gives the same noise on each run. The top 24 bits are scaled to between 0 and 1,
  // then to within 0.001 of zero, a tenth of the level speak() counts as loud. The unsigned
  // multiplication may wrap, which is well defined.
  uint32_t seed = 12345;
  for (float& s : out) {
    seed = seed * 1664525u + 1013904223u;
    s = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
  }
  return out;
}

Samples join(std::initializer_list<Samples> pieces) {
  Samples out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

struct HandOver {
  TranscriptionResult result;
  std::vector<uint8_t> webm;
  std::string key;
  std::optional<Clock::time_point> stop_instant;
};

// Everything the worker did beyond its stream.
struct Seen {
  // Nothing here is locked. The tests read it after finish() has joined the worker thread.
  std::vector<HandOver> hand_overs;
  std::vector<std::string> upload_reasons;  // uploads started on their own threads
  int uploads_here = 0;                     // uploads made on the worker's thread
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::string>> notifications;  // each one's id: its place, from 1
  std::vector<std::pair<NotificationId, size_t>> withdrawn;           // the id, and the hand-overs before
  std::vector<std::string> pages;
  std::vector<Settings> saved;
  std::vector<int> levels_set;
};

using StopSignalOrClosed = std::optional<StopSignal>;

// One recording on its worker thread, fed like the capture feeds it.
class RunningRecording {
 public:
  // The worker's thread takes the receiving ends and the environment, and this object keeps the
  // senders. Dropping a sender is therefore how a test closes a channel.
  RunningRecording(RecordingEnvironment env, bool manage_volume) {
    auto [audio, audio_in] = make_channel<AudioChunk>();
    auto [stop, stop_in] = make_channel<StopSignal>();
    audio_ = std::move(audio);
    stop_ = std::move(stop);
    // The lambda is mutable because it moves the receivers out of its own captures into the
    // worker.
    thread_ = std::thread([env = std::move(env), manage_volume, audio_in = std::move(audio_in),
                           stop_in = std::move(stop_in)]() mutable {
      recording_worker_in(env, kRate, kDevice, manage_volume, std::move(audio_in), std::move(stop_in));
    });
  }
  ~RunningRecording() {
    // Covers a test that leaves early by a failed assertion or an exception. Destroying a thread
    // that is still joinable would end the whole test program, so the recording is cancelled and
    // joined.
    if (thread_.joinable()) finish(StopSignal{StopSignal::Cancel{}});
  }

  void feed(const Samples& samples) {
    // Chunks are queued without waiting, so a recording is fed faster than real time. The last
    // chunk holds what is left and may be shorter than 10 ms.
    for (size_t at = 0; at < samples.size(); at += kChunk) {
      const size_t end = std::min(samples.size(), at + kChunk);
      audio_.send(AudioChunk(samples.data() + at, samples.data() + end));
    }
  }

  // The capture ends, then the controller's signal comes (none: its channel closes); returns
  // when the worker has ended.
  void finish(StopSignalOrClosed signal) {
    // The order matters: the audio channel closes before the signal is sent, as at a real stop.
    // Without a signal, resetting the stop sender is what the worker notices, and join would wait
    // for ever if neither came.
    audio_.reset();
    if (signal) stop_.send(*signal);
    stop_.reset();
    thread_.join();
  }

 private:
  Sender<AudioChunk> audio_;
  Sender<StopSignal> stop_;
  std::thread thread_;
};

// The instant is that of the call. As an argument of record() it is taken before the audio is fed,
// so the time since the stop includes the feeding.
StopSignal stop_now() { return StopSignal{StopSignal::Stop{Clock::now()}}; }

// Shared by both upload hooks below. The bytes are viewed as characters without a copy, so the
// vector must live until upload_audio returns.
TranscriptionResult upload(const ApiClient& client, const std::vector<uint8_t>& webm,
                           const std::optional<std::string>& language, const std::string& key,
                           const std::optional<std::string>& reason) {
  return upload_audio(client, std::string_view(reinterpret_cast<const char*>(webm.data()), webm.size()),
                      language, key, reason);
}

class RecordingWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because SetUp and the tests reach into app_state(). Speech is made once for the
    // suite, since each call of speak() starts two outside programs.
    test::install_test_state();
    sentence_ = speak("the weather is nice today and the sun is shining");
    word_ = speak("hello there");
  }

  void SetUp() override {
    // Called for its side effect: it empties the command channel, so a Done left by an earlier
    // test is not counted in this one. The settings and the silent microphone also outlive a test
    // and are reset here.
    done_count();
    app_state().settings.set(Settings{});
    set_silent_mic(std::nullopt);
  }

  ApiClient client() const {
    return ApiClient{service.base(), "0.1.67", "dev-1", "en", std::nullopt, "Linux"};
  }

  RecordingEnvironment environment() {
    RecordingEnvironment env;
    env.timings.answer_tick = 20ms;
    env.timings.hedge_base = 60s;  // no hedge unless a test asks for one
    env.timings.hedge_size_cap = 0ms;
    env.timings.slow_notice = 1h;
    env.timings.answer_limit = 30s;
    env.api_client = [this] { return client(); };
    env.create_encoder = WebmEncoder::create;
    env.read_input_level = [this] { return input_level; };
    env.change_input_level = [this](int level) { seen.levels_set.push_back(level); };
    env.save_settings = [this](const Settings& settings) {
      // Keeps a copy of each save and reports success, so no settings file is written.
      seen.saved.push_back(settings);
      return true;
    };
    env.emit_event = [this](std::string_view event) { seen.events.emplace_back(event); };
    env.notify = [this](std::string_view title, std::string_view body) -> std::optional<NotificationId> {
      seen.notifications.emplace_back(title, body);
      return static_cast<NotificationId>(seen.notifications.size());
    };
    env.withdraw_notification = [this](NotificationId id) {
      // The number of hand-overs so far shows the order: {1, 1} means that notification 1 was
      // withdrawn after the result had been handed over.
      seen.withdrawn.emplace_back(id, seen.hand_overs.size());
    };
    env.open_settings = [this](const std::string& page) { seen.pages.push_back(page); };
    env.spawn_full_upload = [this](Sender<WorkerAnswer> answers, const std::vector<uint8_t>& webm,
                                   const std::optional<std::string>& language, const std::string& key,
                                   const std::string& reason) {
      // Noted before the thread starts, so the detached thread never touches the fixture.
      seen.upload_reasons.push_back(reason);
      // Everything is captured by value. The worker may end on the stream's answer while this
      // upload is still running, and references to its file or key would then dangle.
      std::thread([client = client(), answers, webm, language, key, reason] {
        answers.send(WorkerAnswer{WorkerAnswer::Upload{upload(client, webm, language, key, reason)}});
      }).detach();
    };
    env.upload_recording = [this](const std::vector<uint8_t>& webm,
                                  const std::optional<std::string>& language, const std::string& key,
                                  const std::optional<std::string>& reason) {
      ++seen.uploads_here;
      return upload(client(), webm, language, key, reason);
    };
    env.handle_result = [this](TranscriptionResult result, std::vector<uint8_t> webm, std::string key,
                               std::optional<Clock::time_point> stop_instant) {
      // The file and key are moved in, so the tests can compare them with what the service
      // received.
      seen.hand_overs.push_back(HandOver{std::move(result), std::move(webm), std::move(key), stop_instant});
    };
    return env;
  }

  // A whole recording of `audio` that ends with `signal`.
  void record(const Samples& audio, StopSignalOrClosed signal, RecordingEnvironment env) {
    // The false leaves the input level alone. A test that wants it steered builds RunningRecording
    // itself.
    RunningRecording recording(std::move(env), false);
    recording.feed(audio);
    recording.finish(std::move(signal));
  }
  void record(const Samples& audio, StopSignalOrClosed signal = stop_now()) {
    record(audio, std::move(signal), environment());
  }

  // The Done commands sent since the last call.
  static size_t done_count() {
    // Takes commands until the channel is empty. Others than Done are removed too, but add nothing
    // to the count.
    size_t count = 0;
    while (auto command = test::sent_commands().try_recv()) count += *command == DictationCommand::Done;
    return count;
  }

  const HandOver& the_hand_over() const {
    // Turns a missing or second hand-over into a clear test failure instead of an index past the
    // end.
    if (seen.hand_overs.size() != 1) throw std::runtime_error("expected one hand-over");
    return seen.hand_overs[0];
  }

  // The service's record once its first stream has ended.
  nlohmann::json ended_stream() {
    // The worker can be finished before the service has noted the end of the stream, so the log is
    // awaited rather than read at once. Later streams are not looked at.
    return service.wait_for([](const nlohmann::json& l) {
      return !l["streams"].empty() && l["streams"][0]["ended"] != "";
    })["streams"][0];
  }

  static std::vector<nlohmann::json> messages(const nlohmann::json& stream, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& frame : stream["frames"]) {
      // Frames of audio carry no text and are passed over. The rest are parsed as JSON and chosen
      // by their type.
      if (!frame.contains("text")) continue;
      auto message = nlohmann::json::parse(frame["text"].get<std::string>());
      if (message["type"] == type) out.push_back(message);
    }
    return out;
  }
  static uint64_t audio_bytes(const nlohmann::json& stream) {
    uint64_t total = 0;
    // A binary frame is logged as its number of bytes. A text frame has no such entry and adds 0.
    for (const auto& frame : stream["frames"]) total += frame.value("binary", uint64_t{0});
    return total;
  }
  // The audio bytes that had arrived before each pause mark.
  static std::vector<uint64_t> bytes_before_marks(const nlohmann::json& stream) {
    // Keeps a running total and notes it at each speculate message. Binary frames of 500 and 300
    // bytes with a mark between them give {500}.
    std::vector<uint64_t> out;
    uint64_t total = 0;
    for (const auto& frame : stream["frames"]) {
      total += frame.value("binary", uint64_t{0});
      if (frame.contains("text") &&
          nlohmann::json::parse(frame["text"].get<std::string>())["type"] == "speculate") {
        out.push_back(total);
      }
    }
    return out;
  }

  std::vector<nlohmann::json> uploads() const {
    std::vector<nlohmann::json> out;
    // Held in a local so that the list the loop walks over stays alive until the loop ends.
    const nlohmann::json log = service.log();
    for (const auto& request : log["requests"]) {
      if (request["path"] == "/v1/transcribe") out.push_back(request);
    }
    return out;
  }
  static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    // Gives the first header of that exact name. Nothing, rather than an empty string, means that
    // it was not sent.
    for (const auto& [key, value] : testing::logged_headers(request)) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  // The rule is taken by value, so the path can be filled in without changing the caller's object.
  void script_stream(nlohmann::json rule) {
    rule["path"] = "/v1/transcribe/stream";
    service.script(rule);
  }
  void script_upload(nlohmann::json rule) {
    rule["path"] = "/v1/transcribe";
    service.script(rule);
  }

  static inline Samples sentence_;
  static inline Samples word_;
  // googletest builds a new fixture for each test, so each starts with its own service and empty
  // records. A test with several recordings must reset them itself.
  TestService service;
  Seen seen;
  // The environment reads this through the fixture, so a test may set it after building the
  // environment, as long as the worker has not yet started.
  InputLevel input_level;
};

// Puts success and failure into one string, so a failed comparison prints the error instead of
// only saying that there was no text.
std::string text_of(const TranscriptionResult& result) {
  return result.ok() ? result->transcript.text : "error " + result.error().display();
}

TEST_F(RecordingWorkerTest, WholeStreamReachesTheHandOverWithTheFile) {
  Settings settings;
  // Fills the gains to their limit of 20, from "mic 10" to "mic 29", so that the new microphone
  // has to push one out.
  for (int i = 10; i < 30; ++i) settings.mic_gains["mic " + std::to_string(i)] = 1.0f;
  settings.language = "de";
  app_state().settings.set(settings);
  // Kept in a variable because the hand-over must carry this very instant, not one taken later by
  // the worker.
  const StopSignal stop = stop_now();
  record(join({sentence_, quiet(100)}), stop);

  const HandOver& hand_over = the_hand_over();
  EXPECT_EQ(text_of(hand_over.result), "test transcript");
  EXPECT_EQ(hand_over.key.size(), 22u);
  EXPECT_EQ(hand_over.stop_instant, std::get<StopSignal::Stop>(stop.value).instant);
  EXPECT_TRUE(seen.upload_reasons.empty());
  EXPECT_EQ(done_count(), 0u);  // Done is the hand-over's

  // The service got every byte of the file, as one Opus track that decodes.
  nlohmann::json stream = ended_stream();
  EXPECT_EQ(audio_bytes(stream), hand_over.webm.size());
  // The first frame is the opening message, and it carries the language from the settings.
  EXPECT_EQ(nlohmann::json::parse(stream["frames"][0]["text"].get<std::string>())["style_lang"], "de");
  auto ends = messages(stream, "end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["idempotency_key"], hand_over.key);
  EXPECT_EQ(ends[0]["bytes"], hand_over.webm.size());
  // The 100 ms of quiet at the end is too short for a pause mark, so there is nothing to report as
  // already speculated.
  EXPECT_FALSE(ends[0].contains("speculated_bytes"));
  EXPECT_TRUE(stream["audio"]["webm_ok"].get<bool>()) << stream["audio"].dump();
  EXPECT_EQ(stream["audio"]["decode_errors"], 0);
  // At 20 ms a packet, more than 100 packets means over two seconds of sound, so the sentence was
  // not cut short.
  EXPECT_GT(stream["audio"]["opus_packets"].get<int>(), 100);

  // A device heard for the first time keeps its gain; the oldest of 20 names makes room.
  ASSERT_EQ(seen.saved.size(), 1u);
  const auto& gains = seen.saved[0].mic_gains;
  EXPECT_EQ(gains.size(), 20u);
  EXPECT_EQ(gains.count("mic 10"), 0u);
  EXPECT_EQ(gains.at(kDevice), 0.0f);
  // The settings in memory and those passed to be saved must agree.
  EXPECT_EQ(app_state().settings.get().mic_gains, gains);
  EXPECT_TRUE(seen.events.empty());
  EXPECT_TRUE(seen.notifications.empty());
  EXPECT_TRUE(seen.withdrawn.empty());
}

TEST_F(RecordingWorkerTest, PausesAreMarkedOnceEachAndAtMostSixTimes) {
  Samples seven_pauses;
  // Each 800 ms pause is followed by speech, and a last word closes the recording. All seven would
  // qualify, so a count of six shows the limit at work.
  for (int i = 0; i < 7; ++i) seven_pauses = join({seven_pauses, word_, quiet(800)});
  seven_pauses = join({seven_pauses, word_, quiet(100)});
  struct Case {
    std::string name;
    Samples audio;
    size_t marks;
    bool ends_in_mark;
  };
  // 300 ms is too short for a mark, and 800 ms gives one. In the third case no speech follows the
  // mark, so it still holds at the end.
  const std::vector<Case> cases = {
      {"a pause of 300 ms", join({sentence_, quiet(300), sentence_, quiet(100)}), 0, false},
      {"a pause of 800 ms, then speech", join({sentence_, quiet(800), sentence_, quiet(100)}), 1, false},
      {"the end 1 s into a pause", join({sentence_, quiet(1000)}), 1, true},
      {"seven pauses", seven_pauses, 6, false},
  };
  // A fresh encoder supplies the header that each file must begin with. Its size also tells where
  // the clusters start.
  const auto created = WebmEncoder::create();
  ASSERT_TRUE(created) << created.error();
  const std::vector<uint8_t>& header = created->header;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several recordings share one fixture here. Without the reset, ended_stream() would return
    // the stream of the first case again.
    service.reset();
    seen = Seen{};
    record(c.audio);

    const HandOver& hand_over = the_hand_over();
    nlohmann::json stream = ended_stream();
    const std::vector<uint64_t> marks = bytes_before_marks(stream);
    // Must hold before the loop below, which indexes the speculate messages by the same count.
    ASSERT_EQ(marks.size(), c.marks);
    auto speculations = messages(stream, "speculate");
    for (size_t i = 0; i < marks.size(); ++i) {
      // Every byte up to the mark was handed before it.
      EXPECT_EQ(speculations[i]["bytes"], marks[i]);
    }
    auto end = messages(stream, "end").at(0);
    // The end message names the last mark when the recording ended in that pause. Once speech has
    // followed, the mark no longer covers the words, and the field must be absent.
    if (c.ends_in_mark) {
      EXPECT_EQ(end["speculated_bytes"], marks.back());
      EXPECT_GT(end["bytes"].get<uint64_t>(), marks.back());  // the tail came after the mark
    } else {
      EXPECT_FALSE(end.contains("speculated_bytes"));
    }

    // A flush at a mark leaves a short cluster; the clusters' times run on without a gap.
    ASSERT_TRUE(std::equal(header.begin(), header.end(), hand_over.webm.begin()));
    const auto clusters = test::read_clusters(std::span(hand_over.webm).subspan(header.size()));
    size_t short_clusters = 0;
    uint64_t next_ms = 0;
    for (size_t i = 0; i < clusters.size(); ++i) {
      // Blocks last 20 ms, so a first cluster of 3 blocks starts at 0 and the next must start at
      // 60. A packet lost or repeated at a flush would break this sum.
      EXPECT_EQ(clusters[i].timecode, next_ms);
      next_ms += 20 * clusters[i].blocks.size();
      // The last cluster is left out because it may be short simply by the recording ending there.
      if (i + 1 < clusters.size() && clusters[i].blocks.size() < FRAMES_PER_CLUSTER) ++short_clusters;
    }
    EXPECT_EQ(short_clusters, c.marks);  // each mark flushed the packets queued before it
    EXPECT_TRUE(stream["audio"]["webm_ok"].get<bool>()) << stream["audio"].dump();
  }
}

TEST_F(RecordingWorkerTest, RefusedStreamFallsBackToTheFullUpload) {
  // With times at 0 the refusal holds for later tries too, so a second connection cannot rescue
  // the stream.
  script_stream({{"refuse", true}, {"times", 0}});
  script_upload({{"text", "from the upload"}});
  record(sentence_);

  const HandOver& hand_over = the_hand_over();
  EXPECT_EQ(text_of(hand_over.result), "from the upload");
  EXPECT_EQ(seen.upload_reasons, std::vector<std::string>{"connect"});
  auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(requests[0], "X-Quorbell-Stream-Fallback"), "connect");
  // The upload and the hand-over carry the same key, so both stand for one recording.
  EXPECT_EQ(header(requests[0], "X-Quorbell-Idempotency-Key"), hand_over.key);
  // The stream was never accepted, so the upload has to hold the whole file and not just a
  // remainder.
  EXPECT_EQ(requests[0]["audio"]["webm_bytes"], hand_over.webm.size());
  EXPECT_TRUE(requests[0]["audio"]["webm_ok"].get<bool>());
}

TEST_F(RecordingWorkerTest, UnconnectedStreamGetsTheHedgedUploadAndTheSlowNotice) {
  // The stream connects only once the hedged upload has come, however long the recording
  // takes to reach the worker's end on a busy machine, and answers long after the upload.
  script_stream({{"handshake_after", "/v1/transcribe"}, {"result_delay_ms", 10000}});
  script_upload({{"text", "from the upload"}});
  RecordingEnvironment env = environment();
  env.timings.hedge_base = 200ms;
  env.timings.slow_notice = 4s;
  // The held handshake must outlast the recording, not end it as an open timeout.
  env.timings.stream.open_timeout = 60s;
  // The stop is dated 10 s back, which is already beyond the 4 s of slow_notice. The notice is
  // therefore due without the test waiting for it.
  const Clock::time_point pressed = Clock::now() - 10s;
  record(sentence_, StopSignal{StopSignal::Stop{pressed}}, std::move(env));

  // The scripted text differs from the service's usual "test transcript", so it shows which of the
  // two answers was used.
  EXPECT_EQ(text_of(the_hand_over().result), "from the upload");
  EXPECT_EQ(seen.upload_reasons, std::vector<std::string>{"hedged"});
  EXPECT_EQ(header(uploads().at(0), "X-Quorbell-Stream-Fallback"), "hedged");
  using Notice = std::pair<std::string, std::string>;
  EXPECT_EQ(seen.notifications,
            std::vector<Notice>{Notice("Quorbell", "Still working. This is taking longer than usual.")});
  // Once the words were handed over, the notice comes down.
  EXPECT_EQ(seen.withdrawn, (std::vector<std::pair<NotificationId, size_t>>{{1, 1}}));
}

// At real time: the hedge waits until the acknowledged stream has been silent for more than
// two whole seconds.
TEST_F(RecordingWorkerTest, AcknowledgedStreamWithoutResultGetsTheHedgedUploadAfterThreeSeconds) {
  script_stream({{"result_delay_ms", 10000}});
  script_upload({{"text", "from the upload"}});
  RecordingEnvironment env = environment();
  // Far below the three seconds measured at the end, so this delay is not what holds the upload
  // back.
  env.timings.hedge_base = 200ms;
  record(sentence_, stop_now(), std::move(env));

  EXPECT_EQ(text_of(the_hand_over().result), "from the upload");
  EXPECT_EQ(seen.upload_reasons, std::vector<std::string>{"hedged"});
  nlohmann::json log = service.log();
  int64_t last_ack_ms = 0;
  // Leaves the time of the last message sent. The result is held for 10 s, so at this point that
  // message is an acknowledgement.
  for (const auto& sent : log["streams"][0]["sent"]) last_ack_ms = sent["at_ms"];
  const int64_t upload_ms = uploads().at(0)["at_ms"];
  // The lower bound shows that the silence was waited out. The upper one leaves 900 ms for the
  // worker's tick and a busy machine.
  EXPECT_GE(upload_ms - last_ack_ms, 3000);
  EXPECT_LT(upload_ms - last_ack_ms, 3900);
}

TEST_F(RecordingWorkerTest, StoredUploadErrorIsTheResultWhenTheStreamFails) {
  // Every connection is held until the hedged upload has come, then refused.
  script_stream({{"handshake_after", "/v1/transcribe"}, {"refuse", true}, {"times", 0}});
  script_upload({{"status", 500}, {"body", R"({"error":"upload broke"})"}});
  RecordingEnvironment env = environment();
  // The upload starts soon and its error arrives first. It must be kept while the stream may still
  // answer, and becomes the result when the stream fails too.
  env.timings.hedge_base = 100ms;
  record(sentence_, stop_now(), std::move(env));

  EXPECT_EQ(text_of(the_hand_over().result), "error 500: upload broke");
  EXPECT_EQ(seen.upload_reasons, std::vector<std::string>{"hedged"});  // no second upload
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(RecordingWorkerTest, UnknownDeviceInTheStreamsAnswerMakesTheWorkerUploadItself) {
  // The stream itself works here, and the 401 comes as its result. That is handled differently
  // from a connection that fails.
  script_stream(
      {{"result_status", 401}, {"result_body", R"({"code":"unknown_device","error":"who are you"})"}});
  script_upload({{"text", "from the upload"}});
  record(sentence_);

  EXPECT_EQ(text_of(the_hand_over().result), "from the upload");
  // The upload goes through the upload_recording hook on the worker's own thread. It is no
  // fallback for a broken stream, so no reason is passed and the header is absent.
  EXPECT_EQ(seen.uploads_here, 1);
  EXPECT_TRUE(seen.upload_reasons.empty());
  EXPECT_EQ(header(uploads().at(0), "X-Quorbell-Stream-Fallback"), std::nullopt);
}

TEST_F(RecordingWorkerTest, NoAnswerWithinTheLimitIsANetworkError) {
  script_stream({{"no_result", true}});
  RecordingEnvironment env = environment();
  // Far shorter than the 60 s hedge_base of environment(), so the limit is reached before an
  // upload could be started.
  env.timings.answer_limit = 500ms;
  record(sentence_, stop_now(), std::move(env));

  EXPECT_EQ(text_of(the_hand_over().result), "error network: no answer in time");  // kept for Retry
  EXPECT_TRUE(seen.upload_reasons.empty());
  EXPECT_EQ(done_count(), 0u);
}

TEST_F(RecordingWorkerTest, SilentMicrophoneAfterSetupOpensTheMicrophonePage) {
  Settings settings;
  // With setup done, a silent microphone leads to the notification and the page. The same silence
  // before setup, tested further down, leads to neither.
  settings.setup_done = true;
  app_state().settings.set(settings);
  // The true marks the input as muted, which is what the notification's title reports.
  input_level = InputLevel{0.5f, true};
  record(quiet(1500));

  EXPECT_EQ(seen.events, (std::vector<std::string>{"mic-problem", "dictation-silent"}));
  using Notice = std::pair<std::string, std::string>;
  EXPECT_EQ(seen.notifications,
            std::vector<Notice>{Notice("Your microphone is muted", "Quorbell's Microphone page is open.")});
  EXPECT_EQ(seen.pages, std::vector<std::string>{"microphone-check"});
  EXPECT_EQ(silent_mic(), kDevice);
  // Nothing is handed over here, so the worker itself has to send the Done that otherwise comes
  // with the hand-over.
  EXPECT_EQ(done_count(), 1u);
  EXPECT_TRUE(seen.hand_overs.empty());
  EXPECT_TRUE(seen.upload_reasons.empty());
  // A recording without sound does not write back a gain for the microphone.
  EXPECT_TRUE(seen.saved.empty());

  // The next recording on it hears sound (but no speech): the record is cleared.
  seen = Seen{};
  // The two events come again because there was still no speech, but the noise is enough to show
  // that the microphone works.
  record(hiss(1500));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"mic-problem", "dictation-silent"}));
  EXPECT_TRUE(seen.notifications.empty());
  EXPECT_EQ(silent_mic(), std::nullopt);
  EXPECT_EQ(done_count(), 1u);
  EXPECT_TRUE(seen.hand_overs.empty());
  const nlohmann::json log = service.log();
  // Neither recording may be ended normally on the service, or it would be asked to transcribe
  // silence.
  for (const auto& stream : log["streams"]) EXPECT_TRUE(messages(stream, "end").empty());
}

TEST_F(RecordingWorkerTest, AnAmplifiedDefaultSourceIsBroughtDownToFullScale) {
  input_level = InputLevel{1.5f, false};  // 383 on the engine's scale
  RecordingEnvironment env = environment();
  env.timings.level_change = 0ms;
  {
    // Built directly because record() never asks for the level to be managed. The block ends the
    // recording before the levels are checked.
    RunningRecording recording(std::move(env), true);
    recording.feed(sentence_);
    recording.finish(stop_now());
  }
  ASSERT_FALSE(seen.levels_set.empty());
  EXPECT_EQ(seen.levels_set.front(), 255);  // the engine starts at full scale and keeps it: 100 %
  // The source began above full scale, yet no level asked for may leave the range of 0 to 255.
  for (int level : seen.levels_set) {
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 255);
  }
}

TEST_F(RecordingWorkerTest, OnlyTheDefaultInputHasItsLevelSteered) {
  input_level = InputLevel{1.5f, false};
  RecordingEnvironment env = environment();
  env.timings.level_change = 0ms;
  // The input is as loud as in the test before, and the one difference that counts is the false
  // that record() passes for the volume.
  record(sentence_, stop_now(), std::move(env));  // a chosen microphone
  EXPECT_TRUE(seen.levels_set.empty());
}

TEST_F(RecordingWorkerTest, SilentMicrophoneBeforeSetupIsOnlyRecorded) {
  // SetUp has put back default settings, so setup is not done. The events, the silent microphone
  // and Done must come all the same.
  record(quiet(1500));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"mic-problem", "dictation-silent"}));
  EXPECT_TRUE(seen.notifications.empty());
  EXPECT_TRUE(seen.pages.empty());
  EXPECT_EQ(silent_mic(), kDevice);
  EXPECT_EQ(done_count(), 1u);
}

TEST_F(RecordingWorkerTest, CancelAbortsTheStreamWithoutDone) {
  // A Cancel signal and a stop channel that closes without one must have the same effect.
  for (StopSignalOrClosed signal :
       {StopSignalOrClosed(StopSignal{StopSignal::Cancel{}}), StopSignalOrClosed()}) {
    service.reset();
    seen = Seen{};
    RunningRecording recording(environment(), false);
    recording.feed(sentence_);
    // Waits until the service has received a frame. If the cancel came before the stream was open,
    // there would be no stream on which to find an abort.
    service.wait_for(
        [](const nlohmann::json& l) { return !l["streams"].empty() && !l["streams"][0]["frames"].empty(); });
    recording.finish(signal);

    nlohmann::json stream = ended_stream();
    EXPECT_EQ(messages(stream, "abort").size(), 1u);
    EXPECT_TRUE(messages(stream, "end").empty());
    EXPECT_EQ(done_count(), 0u);
    EXPECT_TRUE(seen.hand_overs.empty());
    EXPECT_TRUE(seen.notifications.empty());
    // A cancelled recording leaves no trace in the settings either, although this microphone is
    // new and would otherwise be stored.
    EXPECT_TRUE(seen.saved.empty());
  }
}

TEST_F(RecordingWorkerTest, EncoderThatCannotBeCreatedTellsTheUserAtTheStop) {
  struct Case {
    StopSignalOrClosed signal;
    size_t notices_and_dones;
  };
  // The user hears of the failure only after a real stop. After a cancel or a closed channel
  // nobody waits for words, so there is neither a notice nor a Done.
  const std::vector<Case> cases = {{stop_now(), 1}, {StopSignal{StopSignal::Cancel{}}, 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    seen = Seen{};
    RecordingEnvironment env = environment();
    // Stands in for a failing encoder. The audio is still fed, so the worker must go on until the
    // signal comes and not leave at once.
    env.create_encoder = []() -> Expected<WebmStart> {
      return fail("opus: opus_encoder_create: out of memory");
    };
    record(sentence_, c.signal, std::move(env));

    using Notice = std::pair<std::string, std::string>;
    // A vector built from a count and a value holds one notice or none, so a single comparison
    // serves all the cases.
    EXPECT_EQ(
        seen.notifications,
        std::vector<Notice>(c.notices_and_dones,
                            Notice("Dictation failed", "The recording could not be prepared. Try again.")));
    EXPECT_EQ(done_count(), c.notices_and_dones);
    EXPECT_TRUE(seen.hand_overs.empty());
  }
  EXPECT_TRUE(service.log()["streams"].empty());  // no stream was started
}

TEST_F(RecordingWorkerTest, UnexpectedFailureStillEndsWithDoneAfterTheStop) {
  struct Case {
    std::string name;
    // Replaces one hook of a fresh environment with one that throws: the first before a stream can
    // be made, the second after the result has come.
    std::function<void(RecordingEnvironment&)> break_it;
  };
  const std::vector<Case> cases = {
      {"no service context",
       [](RecordingEnvironment& env) {
         env.api_client = []() -> ApiClient { throw std::runtime_error("no context"); };
       }},
      {"hand-over fails",
       [](RecordingEnvironment& env) {
         env.handle_result = [](TranscriptionResult, std::vector<uint8_t>, std::string,
                                std::optional<Clock::time_point>) { throw std::runtime_error("broken"); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = Seen{};
    RecordingEnvironment env = environment();
    c.break_it(env);
    record(sentence_, stop_now(), std::move(env));
    // Without this Done the controller would go on waiting for a recording whose worker has
    // already ended.
    EXPECT_EQ(done_count(), 1u);
    EXPECT_EQ(seen.notifications.size(), 1u);

    // The first environment was moved into its worker, so the lambda, called on the spot, builds
    // and breaks another one.
    record(sentence_, StopSignal{StopSignal::Cancel{}}, [&] {
      RecordingEnvironment cancelled = environment();
      c.break_it(cancelled);
      return cancelled;
    }());
    // After a cancel no Done is expected, even with the same hook broken.
    EXPECT_EQ(done_count(), 0u);
  }
}

}  // namespace
}  // namespace qb
