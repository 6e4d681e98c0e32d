// The microphone check pass by pass with given instants (the 9 s and 25 s roads take no
// time), and its thread with captures that the test hands over.
#include "mic/mic_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tests/mic/mic_tools_fakes.h"
#include "tests/support/background_jobs.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = MicCheck::Clock;
using test::EventRecorder;

// Tests the check in two ways. MicCheckPasses builds the check itself and feeds it a chunk and
// then a judgement at each step of a clock that the fixture advances, so verdicts and events fall
// on exact times. MicCheckThread runs the real entry points with a fake capture, whose far ends
// reach the test over a channel, and waits for signals with a time limit. The silent microphone's
// name and the stop handle are global, so the fixtures reset the name before a test and wait for
// running jobs after it.
const auto T0 = Clock::time_point{} + 1000s;
constexpr uint32_t kRate = 48000;
constexpr size_t kPassSamples = kRate * 30 / 1000;  // what a 30 ms pass brings at 48 kHz
// One window of the speech gate counted in capture samples: 1,536, or 32 ms at 48 kHz. A pass
// brings only 1,440, so windows and passes do not line up.
constexpr size_t kVadWindow = VAD_WINDOW_SAMPLES * VAD_DECIMATION;

// Hands out probabilities from a script; the last one repeats.
class ScriptedModel : public SpeechModel {
 public:
  // The script needs at least one value, because the index is capped at size() - 1, which would
  // wrap around for an empty script.
  explicit ScriptedModel(std::vector<float> script) : script_(std::move(script)) {}
  std::optional<float> speech_probability(std::span<const float>) override {
    // The counter goes on rising while the index stops at the end: {0.9, 0.1} gives 0.9, 0.1, 0.1
    // and so on.
    return script_[std::min(next_++, script_.size() - 1)];
  }

 private:
  std::vector<float> script_;
  size_t next_ = 0;
};

Vad scripted_gate(std::vector<float> script) { return Vad(std::make_unique<ScriptedModel>(std::move(script))); }
// This gate holds a null model, for the tests whose outcome does not depend on detecting speech.
Vad gate_without_model() { return Vad(std::unique_ptr<SpeechModel>()); }

// An event with the check's time when it was sent.
struct TimedEvent {
  std::string name;
  shell::Json payload;
  // Counted from T0, so it compares directly with durations such as 900ms.
  Clock::duration at;
};

class MicCheckPasses : public ::testing::Test {
 protected:
  // The name is global and would otherwise carry over from an earlier test's verdict.
  void SetUp() override { set_silent_mic(std::nullopt); }

  // The callbacks write into the fixture and read its clock at the moment of the call. Starting a
  // capture and making a gate stay null because walk() constructs the check with a finished gate
  // and passes the audio in by hand.
  MicCheckEnvironment environment() {
    return MicCheckEnvironment{
        .emit = [this](std::string_view name, const shell::Json& payload) {
          events.push_back({std::string(name), payload, now - T0});
        },
        .start_capture = nullptr,
        .read_input_level = [this] {
          ++level_reads;
          return level;
        },
        .change_input_level = [this](int value) { levels.emplace_back(now - T0, value); },
        .make_gate = nullptr,
    };
  }

  // Passes every 30 ms from T0, each with the chunk `audio` gives for it (empty: none
  // came), until the check ends; the time of its end, or none within `limit`.
  std::optional<Clock::duration> walk(bool manage_volume, Vad gate,
                                      const std::function<std::vector<float>(size_t pass)>& audio,
                                      Clock::duration limit = 30s) {
    // Kept in a member so that the environment outlives the check built on it.
    env_ = environment();
    now = T0;
    MicCheck check(env_, CaptureInfo{"Desk mic", kRate, manage_volume}, std::move(gate), now);
    // The limit is tested before the clock moves, so the last pass can lie just beyond it: with
    // 500 ms, the pass at 480 ms is followed by one at 510 ms.
    for (size_t pass = 1; now - T0 < limit; ++pass) {
      // Calculated from the pass number, so every time is a multiple of 30 ms. The clock must move
      // before the check is called, since the callbacks stamp their records with it.
      now = T0 + pass * 30ms;
      std::vector<float> chunk = audio(pass);
      // The chunk goes in before the judgement, so a verdict at this instant already takes it into
      // account.
      if (!chunk.empty()) check.take(chunk, now);
      if (check.judge(now)) return now - T0;
    }
    return std::nullopt;
  }

  // Gives name and compact JSON in one string, so the expected texts must match in key order and
  // spacing as well. Waves are left out because they come many times a second and would bury the
  // other events.
  std::vector<std::string> names_without_waves() const {
    std::vector<std::string> names;
    for (const TimedEvent& event : events) {
      if (event.name != "mic-wave") names.push_back(event.name + " " + event.payload.dump());
    }
    return names;
  }
  // Returns the first match; an empty phase accepts any. The reference points into `events` and is
  // valid only until that list changes. A missing event throws, which fails the test.
  const TimedEvent& the(std::string_view name, std::string_view phase = "") const {
    for (const TimedEvent& event : events) {
      if (event.name == name && (phase.empty() || event.payload.value("phase", "") == phase)) return event;
    }
    throw std::runtime_error("no event " + std::string(name) + " " + std::string(phase));
  }

  Clock::time_point now = T0;
  std::vector<TimedEvent> events;
  std::vector<std::pair<Clock::duration, int>> levels;
  InputLevel level{0.5f, false};
  int level_reads = 0;

 private:
  MicCheckEnvironment env_;
};

// The returned function owns the chunk and hands out a fresh copy for each pass, so a temporary
// may be passed in.
auto every_pass(std::vector<float> chunk) {
  return [chunk = std::move(chunk)](size_t) { return chunk; };
}
// An empty chunk makes walk() skip take(), which stands for a device that delivers nothing at all.
auto nothing() {
  return [](size_t) { return std::vector<float>(); };
}

TEST_F(MicCheckPasses, AMutedDefaultSourceIsSilentAfterOneAndAHalfSeconds) {
  level = InputLevel{0.4f, true};
  // 1,500 ms is the 50th pass. The gate has no model, so the verdict rests on the samples being
  // exactly zero.
  EXPECT_EQ(walk(true, gate_without_model(), every_pass(test::zeros(kPassSamples))), 1500ms);
  EXPECT_EQ(names_without_waves(),
            (std::vector<std::string>{
                R"(mic-result {"kind":"silent","mic":"Desk mic","text":"No sound came from Desk mic. Turn it on in your sound settings.","title":"Your microphone is muted"})",
                "mic-problem null"}));  // never asked to speak into a dead microphone
  EXPECT_EQ(silent_mic(), "Desk mic");
  EXPECT_TRUE(levels.empty());  // a muted source's level is left alone
}

TEST_F(MicCheckPasses, ASilentSourceThatIsNotMutedGetsTheSilentTexts) {
  EXPECT_EQ(walk(false, gate_without_model(), every_pass(test::zeros(kPassSamples))), 1500ms);
  EXPECT_EQ(the("mic-result").payload["title"], "No sound from your microphone");
  EXPECT_EQ(the("mic-result").payload["text"],
            "No sound came from Desk mic. Check that it is plugged in and not switched off, or choose another "
            "microphone in your system's sound settings.");
  EXPECT_EQ(level_reads, 1);  // for the texts only: this is not the default input
}

TEST_F(MicCheckPasses, WithoutSpeechItAsksToSpeakThenLouderThenGivesUp) {
  struct Case {
    const char* name;
    std::function<std::vector<float>(size_t)> audio;
  } cases[] = {
      {"no audio at all", nothing()},
      {"steady noise", every_pass(test::noise(kPassSamples, 0.05f))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run in one fixture, so the first one's events would be counted again in the
    // second.
    events.clear();
    set_silent_mic("Other mic");
    // 25 s is not a multiple of 30 ms: pass 833 is at 24,990 ms and pass 834 at 25,020 ms. The two
    // prompts fall exactly on passes 30 and 300.
    EXPECT_EQ(walk(false, scripted_gate({0.1f}), c.audio), 25020ms);  // the first pass from 25 s
    EXPECT_EQ(names_without_waves(),
              (std::vector<std::string>{
                  R"(mic-check {"mic":"Desk mic","phase":"speak"})",
                  R"(mic-check {"mic":"Desk mic","phase":"louder"})",
                  R"(mic-result {"kind":"nospeech","mic":"Desk mic","text":"Nothing that sounded like speech came from Desk mic. Say the sentence again, a little closer to the microphone.","title":"We didn't hear you"})"}));
    EXPECT_EQ(the("mic-check", "speak").at, 900ms);
    EXPECT_EQ(the("mic-check", "louder").at, 9000ms);
    EXPECT_EQ(silent_mic(), "Other mic");  // no speech is no verdict on the microphone
  }
}

TEST_F(MicCheckPasses, SpeechFollowedByAPauseIsGood) {
  set_silent_mic("Desk mic");
  // Ten speech windows and two more, then quiet: good once the quiet passes 449 ms.
  std::vector<float> script(12, 0.9f);
  // The model repeats its last value, so this single entry keeps every later window quiet.
  script.push_back(0.1f);
  const auto end = walk(false, scripted_gate(script), every_pass(test::noise(kPassSamples, 0.2f)));
  ASSERT_TRUE(end);
  // 14 quiet windows last 448 ms, just too short, and 15 last 480 ms. Together with the 12 speech
  // windows that makes 864 ms of audio.
  const auto speech_and_pause = (12 + 15) * 32ms;  // 15 quiet windows are the first past 449 ms
  EXPECT_GE(*end, speech_and_pause);
  EXPECT_LE(*end, speech_and_pause + 30ms + 10ms);  // the pass and the processing's delay
  ASSERT_GE(events.size(), 2u);
  // The verdict comes second to last, followed by the event that clears the problem shown for this
  // microphone.
  EXPECT_EQ(events[events.size() - 2].payload.dump(), R"({"kind":"good","mic":"Desk mic","text":"","title":""})");
  EXPECT_EQ(events.back().name, "mic-problem");
  EXPECT_EQ(silent_mic(), std::nullopt);
}

TEST_F(MicCheckPasses, SpeechWithoutAPauseIsGoodThreeSecondsAfterEnoughOfIt) {
  std::optional<Clock::duration> enough;
  const auto end = walk(false, scripted_gate({0.9f}), [&](size_t pass) {
    // Ten 32 ms windows have passed the gate once 10 × 1,536 samples (and the processing's
    // delay) are in; note the pass that first sees them.
    if (!enough && pass * kPassSamples >= 10 * kVadWindow + PROCESS_FRAME_SAMPLES) enough = pass * 30ms;
    return test::noise(kPassSamples, 0.2f);
  });
  ASSERT_TRUE(end && enough);
  // One pass of tolerance on either side, because both the start of the three seconds and their
  // end are only seen at a pass.
  EXPECT_GE(*end - *enough, 3s - 30ms);
  EXPECT_LE(*end - *enough, 3s + 30ms);
  EXPECT_EQ(the("mic-result").payload["kind"], "good");
}

TEST_F(MicCheckPasses, AnAmplifiedDefaultSourceIsBroughtDownToFullScale) {
  level = InputLevel{1.5f, false};  // 383 on the engine's scale
  walk(true, gate_without_model(), every_pass(test::noise(kPassSamples, 0.01f)), 2s);
  ASSERT_FALSE(levels.empty());
  // Pass 16 is at 480 ms, still too early, so the first change falls on pass 17.
  EXPECT_EQ(levels.front(), std::make_pair(Clock::duration(510ms), 255));  // the first pass after 0.5 s
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_GE(levels[i].first - levels[i - 1].first, 500ms);
}

TEST_F(MicCheckPasses, OnlyTheDefaultInputHasItsLevelSteered) {
  level = InputLevel{1.5f, false};
  // The same loud level as in the test before, but the capture is marked as not managing the
  // volume. The noise is not silence, so the level is not read for a verdict's text either.
  walk(false, gate_without_model(), every_pass(test::noise(kPassSamples, 0.01f)), 2s);
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(level_reads, 0);
}

TEST_F(MicCheckPasses, WavesStartOnceEnoughSamplesCameAndComeAtMostEvery33Ms) {
  // Each pass brings only 480 samples here, fewer than real time would, so that the filling of the
  // first wave can be seen. The constant signal makes all 32 values equal.
  walk(false, gate_without_model(), every_pass(std::vector<float>(480, 0.5f)), 500ms);
  std::vector<Clock::duration> times;
  for (const TimedEvent& event : events) {
    if (event.name != "mic-wave") continue;
    times.push_back(event.at);
    EXPECT_EQ(event.payload, shell::Json(std::vector<int>(32, 191)));  // 0.5 × 127 + 128, truncated
  }
  ASSERT_FALSE(times.empty());
  // Two passes hold 960 samples, 64 short of the number needed.
  EXPECT_EQ(times.front(), 90ms);  // three passes of 480 samples hold the first 1,024
  // Passes are 30 ms apart, so the 33 ms rule leaves out the pass directly after a wave.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 33ms);
}

// The check's thread with a capture that the test hands over.
class MicCheckThread : public ::testing::Test {
 protected:
  // The test's side of a fake capture: it sends audio into the check and learns through `stopped`
  // that the check has let go of its capture.
  struct CaptureEnds {
    Sender<AudioChunk> audio;
    Receiver<CaptureStop> stopped;
  };

  // A check running in the background still uses the recorder and channel of this fixture, so it
  // has to end before they are destroyed.
  void TearDown() override { test::wait_for_background_jobs(); }

  MicCheckEnvironment environment(std::optional<std::string> failure = std::nullopt) {
    return MicCheckEnvironment{
        .emit = recorder.sink(),
        .start_capture = [this, failure](Sender<AudioChunk> audio) -> CaptureStart {
          if (failure) return fail(*failure);
          test::FakeCapture capture = test::fake_capture({"Desk mic", kRate, false}, std::move(audio));
          // Sent before the handle is returned, so the test may hold these ends while the check is
          // still starting.
          ends_in.send(CaptureEnds{std::move(capture.audio), std::move(capture.stopped)});
          return std::move(capture.handle);
        },
        .read_input_level = [] { return InputLevel{}; },
        .change_input_level = [](int) {},
        .make_gate = gate_without_model,
    };
  }

  EventRecorder recorder;
  Sender<CaptureEnds> ends_in;
  Receiver<CaptureEnds> ends;
  void SetUp() override { std::tie(ends_in, ends) = make_channel<CaptureEnds>(); }
};

TEST_F(MicCheckThread, AMicrophoneThatCannotOpenIsUnavailable) {
  testing::internal::CaptureStderr();
  auto [stop, stop_in] = make_channel<MicCheckStop>();
  // Runs on the test's own thread and returns once the capture has failed, so the stderr text and
  // the events are complete afterwards.
  run_mic_check(environment("No microphone was found."), std::move(stop_in));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorbell] microphone check: No microphone was found.\n");
  EXPECT_EQ(recorder.without_waves(),
            std::vector<std::string>{
                R"(mic-result {"kind":"unavailable","text":"No working microphone was found. Plug one in or switch it on, then click Check again.","title":"Quorbell can't reach your microphone"})"});
}

TEST_F(MicCheckThread, ALostCaptureEndsWithUnavailable) {
  auto [stop, stop_in] = make_channel<MicCheckStop>();
  // The stop receiver is moved into the thread, which needs `mutable` so that it can be moved on
  // into the check.
  std::thread check([&, stop_in = std::move(stop_in)]() mutable { run_mic_check(environment(), std::move(stop_in)); });
  std::optional<CaptureEnds> capture = ends.recv_for(5s).value;
  ASSERT_TRUE(capture);
  capture->audio.send(test::noise(2048, 0.1f));
  capture->audio.reset();  // the capture thread ended
  check.join();
  const std::vector<std::string> sent = recorder.without_waves();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(mic-check {"mic":"Desk mic","phase":"checking"})");
  EXPECT_TRUE(sent[1].starts_with(R"(mic-result {"kind":"unavailable",)")) << sent[1];
  // Looking without waiting is enough, because the check's thread has already been joined.
  EXPECT_TRUE(capture->stopped.try_recv());  // the check dropped its capture
}

TEST_F(MicCheckThread, AStopEndsTheCheckWithoutAnotherEvent) {
  start_mic_check(environment());
  std::optional<CaptureEnds> capture = ends.recv_for(5s).value;
  ASSERT_TRUE(capture);
  // Without this wait the stop could arrive before the first event, and the list expected below
  // would depend on timing.
  ASSERT_TRUE(recorder.wait_for("mic-check"));
  mic_check_stop();
  // The handle is gone as soon as the stop returns, even if the check's thread is still finishing.
  EXPECT_FALSE(MIC_CHECK_STOP.get());
  EXPECT_TRUE(capture->stopped.recv_for(5s).value);  // the check dropped its capture
  // Only after the job has ended is it certain that no late event can follow.
  test::wait_for_background_jobs();
  EXPECT_EQ(recorder.without_waves(),
            std::vector<std::string>{R"(mic-check {"mic":"Desk mic","phase":"checking"})"});
  mic_check_stop();  // nothing runs: nothing happens
}

TEST_F(MicCheckThread, ANewCheckStopsTheRunningOne) {
  start_mic_check(environment());
  std::optional<CaptureEnds> first = ends.recv_for(5s).value;
  ASSERT_TRUE(first);
  start_mic_check(environment());
  std::optional<CaptureEnds> second = ends.recv_for(5s).value;
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->stopped.recv_for(5s).value);
  // The handle now belongs to the second check; the end of the first must not clear it, or the
  // second could no longer be stopped.
  EXPECT_TRUE(MIC_CHECK_STOP.get());
  mic_check_stop();
  EXPECT_TRUE(second->stopped.recv_for(5s).value);
  test::wait_for_background_jobs();
  EXPECT_EQ(recorder.count("mic-result"), 0u);
  // Both checks announced themselves once, and neither gave a result after being stopped.
  EXPECT_EQ(recorder.count("mic-check"), 2u);
}

}  // namespace
}  // namespace qb
