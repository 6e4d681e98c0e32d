// The dictation controller's decisions, with every effect recorded in order: the capture,
// the worker's channels, chimes, the cancel key, the states shown and Retry.
#include "dictation/dictation_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/state.h"
#include "app/timing_log.h"
#include "dictation/dictation_state.h"
#include "tests/service/test_service.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A controller whose surroundings write what happened into one log.
class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_test_state();
    app_state().retry_recording.set(std::nullopt);
    PASTED_FLAG.store(false);
  }

  ControllerEnvironment environment() {
    ControllerEnvironment env;
    env.ms_since_start = [this] { return now_ms; };
    env.now = [this] { return stop_instant; };
    env.start_capture = [this](Sender<AudioChunk> audio) -> CaptureStart {
      if (capture_error) return fail(*capture_error);
      log("capture started");
      auto [stop, stop_receiver] = make_channel<CaptureStop>();
      auto [finished_sender, finished] = make_channel<CaptureStop>();
      // The capture thread: delivers one chunk, then ends (closing `finished` and the audio
      // channel) once told to stop, and says whether it was to keep the audio up to the press.
      std::thread([this, audio = std::move(audio), stop_receiver = std::move(stop_receiver),
                   finished_sender = std::move(finished_sender)]() mutable {
        audio.send(AudioChunk{0.5f});
        std::optional<CaptureStop> how = stop_receiver.recv();
        if (!how || !how->recorded_until) log("capture stopped at once");
        else if (*how->recorded_until == stop_instant) log("capture stopped at the press");
        else log("capture stopped at another instant");
      }).detach();
      return CaptureHandle(std::move(stop), std::move(finished), CaptureInfo{"Desk mic", 44100, true});
    };
    env.start_worker = [this](const CaptureHandle& capture, Receiver<AudioChunk> audio,
                              Receiver<StopSignal> stop) {
      log("worker " + capture.device_name + " " + std::to_string(capture.capture_rate));
      worker_audio = std::move(audio);
      worker_stop = std::move(stop);
    };
    env.report_mic_error = [this](const std::string& error) { log("mic error: " + error); };
    env.sounds_on = [this] { return sounds; };
    env.chime = [this](Chime chime) {
      log("chime " + std::to_string(static_cast<int>(chime)));
      std::lock_guard lock(mutex);
      chimes.push_back(chime);
    };
    env.arm_cancel_key = [this](bool arm) { log(arm ? "cancel key armed" : "cancel key disarmed"); };
    env.show_state = [this](DictationState state) { log("show " + std::string(state_word(state))); };
    env.start_warmup = [this] { log("warm-up"); };
    env.start_retry = [this](RetryRecording recording) { log("retry " + recording.idempotency_key); };
    env.refresh_menu = [this] { log("refresh menu"); };
    return env;
  }

  void log(std::string line) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(line));
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::vector<Chime> take_chimes() {
    std::lock_guard lock(mutex);
    return std::exchange(chimes, {});
  }

  // Starts a recording at `start_ms` and forgets what that start logged.
  void start_recording(DictationController& controller, uint64_t start_ms = 1000) {
    now_ms = start_ms;
    controller.handle(DictationCommand::Toggle);
    take_events();
  }

  uint64_t now_ms = 0;
  std::chrono::steady_clock::time_point stop_instant = std::chrono::steady_clock::now();
  std::optional<std::string> capture_error;
  bool sounds = true;
  Receiver<AudioChunk> worker_audio;
  Receiver<StopSignal> worker_stop;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Chime> chimes;  // every chime played, in order
};

TEST_F(ControllerFixture, StartOpensTheMicrophoneHandsTheWorkerItsChannelsAndShowsRecording) {
  DictationController controller(environment());
  controller.handle(DictationCommand::Toggle);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"capture started", "worker Desk mic 44100", "chime 0",
                                                     "cancel key armed", "show recording", "warm-up"}));
  // The worker receives what the capture sends.
  EXPECT_EQ(worker_audio.recv(), AudioChunk{0.5f});
}

TEST_F(ControllerFixture, ToggleStopsFromHalfASecondAndCancelsBefore) {
  struct Case {
    uint64_t elapsed_ms;
    std::vector<std::string> events;
    bool stop;
  };
  const std::vector<Case> cases = {
      // A stop keeps what the microphone recorded up to the press; a cancel drops it at once.
      {500, {"chime 1", "capture stopped at the press", "cancel key disarmed", "show sending"}, true},
      {499, {"cancel key disarmed", "capture stopped at once", "chime 2", "show idle"}, false},
      {0, {"cancel key disarmed", "capture stopped at once", "chime 2", "show idle"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    DictationController controller(environment());
    start_recording(controller, 10'000);
    now_ms = 10'000 + c.elapsed_ms;
    controller.handle(DictationCommand::Toggle);
    EXPECT_EQ(take_events(), c.events);
    std::optional<StopSignal> signal = worker_stop.try_recv();
    ASSERT_TRUE(signal);
    if (c.stop) {
      auto* stop = std::get_if<StopSignal::Stop>(&signal->value);
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->instant, stop_instant);
      EXPECT_EQ(STOP_PRESS_INSTANT.get(), stop_instant);
    } else {
      EXPECT_TRUE(std::holds_alternative<StopSignal::Cancel>(signal->value));
    }
    // Every chunk was delivered before the stop; the controller let go of both channels.
    EXPECT_EQ(worker_audio.recv(), AudioChunk{0.5f});
    EXPECT_FALSE(worker_audio.recv());
    EXPECT_FALSE(worker_stop.recv());
  }
}

TEST_F(ControllerFixture, CommandsByPhase) {
  DictationController controller(environment());
  // Idle: Cancel is ignored; Done shows idle.
  controller.handle(DictationCommand::Cancel);
  controller.handle(DictationCommand::Done);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"show idle", "refresh menu"}));

  // Recording: Done and Retry change nothing; Cancel cancels.
  start_recording(controller);
  app_state().retry_recording.set(RetryRecording{{1, 2}, "kept"});
  controller.handle(DictationCommand::Done);
  controller.handle(DictationCommand::Retry);
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  controller.handle(DictationCommand::Cancel);
  EXPECT_EQ(take_events().back(), "show idle");

  // Sending: Toggle, Cancel and Retry are ignored until Done.
  start_recording(controller, 1000);
  now_ms = 2000;
  controller.handle(DictationCommand::Toggle);
  take_events();
  for (auto command : {DictationCommand::Toggle, DictationCommand::Cancel, DictationCommand::Retry}) {
    controller.handle(command);
  }
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_TRUE(app_state().retry_recording.get());

  // Done after a paste shows done; a second Done shows idle; then Toggle starts again.
  PASTED_FLAG.store(true);
  controller.handle(DictationCommand::Done);
  controller.handle(DictationCommand::Done);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"show done", "refresh menu", "show idle", "refresh menu"}));
  controller.handle(DictationCommand::Toggle);
  EXPECT_EQ(take_events().front(), "capture started");
}

TEST_F(ControllerFixture, RetrySendsTheKeptRecordingOnce) {
  DictationController controller(environment());
  controller.handle(DictationCommand::Retry);
  EXPECT_EQ(take_events(), std::vector<std::string>{"refresh menu"});

  app_state().retry_recording.set(RetryRecording{{1, 2, 3}, "key-1"});
  controller.handle(DictationCommand::Retry);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"show sending", "retry key-1", "refresh menu"}));
  EXPECT_FALSE(app_state().retry_recording.get());
  // Sending now: a Toggle waits for Done.
  controller.handle(DictationCommand::Toggle);
  EXPECT_EQ(take_events(), std::vector<std::string>{});
}

TEST_F(ControllerFixture, MicrophoneFailureStaysIdleWithoutChimeOrState) {
  capture_error = "No microphone found";
  DictationController controller(environment());
  controller.handle(DictationCommand::Toggle);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"mic error: No microphone found"}));
  // The next Toggle tries again.
  capture_error.reset();
  controller.handle(DictationCommand::Toggle);
  EXPECT_EQ(take_events().front(), "capture started");
}

TEST_F(ControllerFixture, SoundsOffMeansNoChimes) {
  // With sounds on, each road passes its chimes; with sounds off the same roads play none.
  struct Case {
    const char* road;
    bool sounds;
    DictationCommand end;
    uint64_t elapsed_ms;
    std::vector<Chime> chimes;
  };
  const std::vector<Case> cases = {
      {"stop", true, DictationCommand::Toggle, 500, {Chime::Start, Chime::Stop}},
      {"short toggle", true, DictationCommand::Toggle, 100, {Chime::Start, Chime::Cancel}},
      {"cancel", true, DictationCommand::Cancel, 100, {Chime::Start, Chime::Cancel}},
      {"stop", false, DictationCommand::Toggle, 500, {}},
      {"short toggle", false, DictationCommand::Toggle, 100, {}},
      {"cancel", false, DictationCommand::Cancel, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.road) + (c.sounds ? ", sounds on" : ", sounds off"));
    sounds = c.sounds;
    DictationController controller(environment());
    start_recording(controller);
    now_ms += c.elapsed_ms;
    controller.handle(c.end);
    EXPECT_EQ(take_chimes(), c.chimes);
  }
}

// Retry through the program's own surroundings: the kept recording goes to the service
// again under its key, the transcript is handed on, and the dictation ends with Done.
TEST(RetryKeptRecording, UploadsAgainUnderTheSameKeyAndEndsWithDone) {
  static testing::TestService service;
  ASSERT_EQ(setenv("QUORBELL_API_BASE", service.base().c_str(), 1), 0);
  test::install_test_state();
  while (test::sent_commands().try_recv()) {
  }
  const std::vector<uint8_t> webm{0x1A, 0x45, 0xDF, 0xA3, 0x80};
  app_state().retry_recording.set(RetryRecording{webm, "kept-key"});
  app_state().last_transcript.set(std::nullopt);

  auto [commands, inbox] = make_channel<DictationCommand>();
  std::thread controller([inbox = std::move(inbox)]() mutable { dictation_controller(std::move(inbox)); });
  commands.send(DictationCommand::Retry);
  EXPECT_EQ(test::sent_commands().recv_for(30s).value, DictationCommand::Done);
  commands.reset();  // the controller ends with its channel
  controller.join();
  EXPECT_FALSE(app_state().retry_recording.get());

  const nlohmann::json requests = service.log()["requests"];
  ASSERT_EQ(requests.size(), 1u);  // no timing report for a Retry
  EXPECT_EQ(requests[0]["target"], "/v1/transcribe");
  auto headers = testing::logged_headers(requests[0]);
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>(
                                                          "X-Quorbell-Idempotency-Key", "kept-key")),
            headers.end());
  for (const auto& [name, value] : headers) EXPECT_NE(name, "X-Quorbell-Stream-Fallback");
  EXPECT_NE(testing::logged_body(requests[0]).find(std::string(webm.begin(), webm.end())), std::string::npos);
  EXPECT_EQ(app_state().last_transcript.get(), "test transcript ");
}

}  // namespace
}  // namespace qb
