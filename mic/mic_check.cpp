/*
 * Runs a microphone check on its own thread as a loop of short passes. Each pass waits briefly for
 * a chunk, lets MicCheck::take measure and process it, and then lets MicCheck::judge send events
 * and decide by the time elapsed whether the check is over. The starting and stopping functions
 * share MIC_CHECK_STOP, which holds the sender that ends the current loop.
 */
#include "mic/mic_check.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "app/i18n.h"
#include "base/immortal.h"
#include "base/log.h"
#include "base/thread.h"
#include "mic/microphones.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = MicCheck::Clock;

// Bounds a pass without audio, so stops and time limits are still noticed when the device delivers
// nothing.
constexpr auto PASS_WAIT = 30ms;
constexpr auto WAVE_INTERVAL = 33ms;
constexpr auto LEVEL_CHANGE_INTERVAL = 500ms;
constexpr auto SPEAK_AFTER = 900ms;
constexpr auto SILENT_AFTER = 1500ms;
constexpr auto LOUDER_AFTER = 9s;
constexpr auto NO_SPEECH_AFTER = 25s;
constexpr auto GOOD_AFTER_ENOUGH_SPEECH = 3s;
constexpr uint32_t PAUSE_AFTER_SPEECH_MS = 449;  // quiet time beyond this ends the check
constexpr size_t WAVE_BUFFER_SAMPLES = 4096;

void send_unavailable(const EventSink& emit) {
  emit("mic-result", {{"kind", "unavailable"},
                      {"title", translate("desktop.mic.unavailable.title")},
                      {"text", translate("desktop.mic.unavailable.linux")}});
}

}  // namespace

Guarded<std::optional<Sender<MicCheckStop>>>& MIC_CHECK_STOP =
    make_immortal<Guarded<std::optional<Sender<MicCheckStop>>>>();

MicCheckEnvironment process_mic_check_environment(EventSink emit) {
  return MicCheckEnvironment{
      .emit = std::move(emit),
      .start_capture = [](Sender<AudioChunk> audio) { return start_chosen_capture(std::move(audio)); },
      .read_input_level = read_input_level,
      .change_input_level = start_input_level_change,
      .make_gate = [] { return Vad(); },
  };
}

MicCheck::MicCheck(const MicCheckEnvironment& env, const CaptureInfo& capture, Vad gate, Clock::time_point now)
    : env_(env), mic_(capture.name), resampler_(capture.capture_rate), gate_(std::move(gate)) {
  if (capture.manage_volume) {
    level_follower_ = InputLevelFollower::start(env_.read_input_level(), now);
    // The engine begins at the real level limited to its range, so its first recommendation builds
    // on what the source is set to.
    if (level_follower_) processor_.set_analog_level(level_follower_->engine_level());
  }
  start_ = now;
  last_wave_ = now - 1s;  // the first wave goes out as soon as there is one
  // Room for the kept samples plus a chunk of up to 4096, so such chunks cause no reallocation.
  wave_buffer_.reserve(WAVE_BUFFER_SAMPLES + 4096);
}

void MicCheck::take(std::span<const float> chunk, Clock::time_point now) {
  meter_.update(chunk);
  wave_buffer_.insert(wave_buffer_.end(), chunk.begin(), chunk.end());
  // Keeps the newest 4096 samples: 4096 held plus a chunk of 480 drops the oldest 480.
  if (wave_buffer_.size() > WAVE_BUFFER_SAMPLES) {
    wave_buffer_.erase(wave_buffer_.begin(),
                       wave_buffer_.end() - static_cast<std::ptrdiff_t>(WAVE_BUFFER_SAMPLES));
  }
  // Emptied on each pass so that only this chunk's samples go through the processor and the voice
  // gate.
  resampled_.clear();
  resampler_.push(chunk, resampled_);
  gate_.process(processor_.process(resampled_, false));
  if (!level_follower_) return;
  if (auto level = level_follower_->next_change(processor_.analog_level(), now, LEVEL_CHANGE_INTERVAL)) {
    env_.change_input_level(*level);
  }
}

// No samples at all is not silence: a device that delivers nothing goes on to the no-speech
// result.
bool MicCheck::heard_only_silence() const { return meter_.samples > 0 && meter_.peak < SILENCE_PEAK; }

// The order of the tests matters: silence ends the check first, then enough speech is handled, and
// only without it do the "louder" request and the no-speech limit apply.
bool MicCheck::judge(Clock::time_point now) {
  if (now - last_wave_ >= WAVE_INTERVAL && wave_buffer_.size() >= WAVE_SPAN_SAMPLES) {
    last_wave_ = now;
    env_.emit("mic-wave", wave_json(wave_of(wave_buffer_)));
  }
  const Clock::duration elapsed = now - start_;
  if (elapsed >= SILENT_AFTER && heard_only_silence()) {
    report_mic_check_result(true);
    return true;
  }
  if (!speak_sent_ && elapsed >= SPEAK_AFTER && !heard_only_silence()) {
    send_phase("speak");
    speak_sent_ = true;
  }
  // Without a model speech is never counted, so a check that isn't silent ends with no speech
  // after 25 s.
  if (gate_.has_model() && gate_.speech_windows() >= MIN_SPEECH_WINDOWS) {
    // Set once, so further speech does not push the 3 s limit back.
    if (!enough_speech_at_) enough_speech_at_ = now;
    const bool paused = gate_.speech_seen() && gate_.quiet_ms() > PAUSE_AFTER_SPEECH_MS;
    // Enough speech at 4 s gives a good result at 7 s, or sooner once a pause exceeds 449 ms.
    // Returning here also skips the 25 s limit.
    if (!paused && now - *enough_speech_at_ < GOOD_AFTER_ENOUGH_SPEECH) return false;
    report_mic_check_result(false);
    return true;
  }
  if (!louder_sent_) {
    if (elapsed < LOUDER_AFTER) return false;
    send_phase("louder");
    louder_sent_ = true;
  }
  if (elapsed < NO_SPEECH_AFTER) return false;
  send_no_speech();
  return true;
}

void MicCheck::send_phase(std::string_view phase) const {
  env_.emit("mic-check", {{"mic", mic_}, {"phase", phase}});
}

void MicCheck::report_mic_check_result(bool silent) const {
  MicProblemTexts texts;
  if (silent) {
    // The record is updated before the events go out, so a listener that reads it on "mic-problem"
    // finds the new state. The mute state is read afresh to choose the text.
    set_silent_mic(mic_);
    texts = mic_problem_texts(mic_, env_.read_input_level().muted.value_or(false));
  } else {
    // The texts stay empty for a good result.
    set_silent_mic(std::nullopt);
  }
  env_.emit("mic-result",
            {{"kind", silent ? "silent" : "good"}, {"mic", mic_}, {"title", texts.title}, {"text", texts.text}});
  env_.emit("mic-problem", nullptr);
}

void MicCheck::send_no_speech() const {
  env_.emit("mic-result", {{"kind", "nospeech"},
                           {"mic", mic_},
                           {"title", translate("setup.mic.problem.unheard.title")},
                           {"text", translate("desktop.mic.noSpeech.text", {{"mic", mic_}})}});
}

void MicCheck::report_unavailable() const { send_unavailable(env_.emit); }

void run_mic_check(const MicCheckEnvironment& env, Receiver<MicCheckStop> stop) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  CaptureStart capture = env.start_capture(std::move(audio));
  if (!capture) {
    log_error("microphone check", capture.error());
    send_unavailable(env.emit);
    return;
  }
  const CaptureInfo info{capture->device_name, capture->capture_rate, capture->manage_volume};
  env.emit("mic-check", {{"mic", info.name}, {"phase", "checking"}});
  // The check keeps a reference to `env`, which must outlive it.
  MicCheck check(env, info, env.make_gate(), Clock::now());
  while (!stop.try_recv()) {
    auto chunk = chunks.recv_until(Clock::now() + PASS_WAIT);
    // A chunk is taken before the closed test, so audio that arrived is still processed.
    if (chunk.value) check.take(*chunk.value, Clock::now());
    if (chunk.closed) {
      check.report_unavailable();
      return;
    }
    // Leaving the function destroys the capture handle, which stops the device and waits for its
    // thread.
    if (check.judge(Clock::now())) return;
  }
}

void stop_mic_check() {
  // Taking the sender out in one exchange means that a second stop finds nothing to send to.
  if (std::optional<Sender<MicCheckStop>> sender = MIC_CHECK_STOP.exchange(std::nullopt)) {
    sender->send(MicCheckStop{});
  }
}

void start_mic_check(MicCheckEnvironment env) {
  // This only sends the stop and does not wait, so the old check may still be closing its capture
  // while the new one starts.
  stop_mic_check();
  auto [stop, stop_receiver] = make_channel<MicCheckStop>();
  MIC_CHECK_STOP.set(std::move(stop));
  // The lambda's captures are const; through the pointer the receiver can still be moved into
  // run_mic_check.
  auto receiver = std::make_shared<Receiver<MicCheckStop>>(std::move(stop_receiver));
  spawn_thread("microphone check",
               [env = std::move(env), receiver] { run_mic_check(env, std::move(*receiver)); });
}

void mic_check_start(const shell::AppHandle& app) {
  start_mic_check(process_mic_check_environment(app_event_sink(app)));
}

void mic_check_stop() { stop_mic_check(); }

}  // namespace qb
