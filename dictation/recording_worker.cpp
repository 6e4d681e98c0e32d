/*
 * Runs one recording from its first audio chunk to its outcome. Each chunk is resampled,
 * processed, gated and encoded; the bytes go to the live stream and into a full copy for uploads.
 * When the audio channel closes, the worker reads the stop signal, writes the encoder's tail,
 * checks the microphone and waits for a transcript from the stream or a full upload. A result goes
 * to handle_result, while a silent or failed recording ends with a Done command.
 * recording_worker_in catches whatever run throws and lets fail finish the dictation.
 */
#include "dictation/recording_worker.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "app/api_client.h"
#include "app/dictation_command.h"
#include "app/i18n.h"
#include "app/state.h"
#include "app/timing_log.h"
#include "audio/audio_processor.h"
#include "audio/stream.h"
#include "audio/vad.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/thread.h"
#include "dictation/answer_wait.h"
#include "dictation/full_upload.h"
#include "mic/input_level_follower.h"
#include "dictation/recording_mic.h"
#include "dictation/transcription_result.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t PAUSE_QUIET_MS = 500;
constexpr uint32_t MAX_PAUSE_FLUSHES = 6;
constexpr size_t IDEMPOTENCY_KEY_BYTES = 16;

// The recording's audio stages, from the captured samples to the Opus packets.
struct AudioPipeline {
  AudioPipeline(uint32_t capture_rate, WebmEncoder webm_encoder, float device_gain)
      : resampler(capture_rate), encoder(std::move(webm_encoder)), gain(device_gain) {
    // Room for four frames up front, so that the usual append does not allocate on each chunk.
    pending.reserve(4 * FRAME_SAMPLES);
  }

  // The samples of one piece of audio that pass the gate, at 48 kHz.
  std::vector<float> kept_samples(std::span<const float> resampled, bool flush) {
    // Processing comes before the gate, so the gate judges the processed sound rather than the raw
    // capture.
    return gate.process(processor.process(resampled, flush));
  }

  LevelMeter meter;
  Resampler resampler;
  AudioProcessor processor;
  Vad gate;
  std::vector<float> pending;  // gated samples not yet encoded
  WebmEncoder encoder;
  float gain;  // as stored for the device when the recording started
};

// The state of one recording, used on the worker's thread alone. Once a Stop was read the
// controller is owed an end of the dictation; done_owed_ tracks that debt across normal returns
// and exceptions, so that fail neither forgets the Done nor sends a second one.
class RecordingWorker {
 public:
  RecordingWorker(const RecordingEnvironment& env, std::string device)
      : env_(env), device_(std::move(device)) {}

  void run(uint32_t capture_rate, bool manage_volume, Receiver<AudioChunk>& audio,
           Receiver<StopSignal>& stop);

  // After an unexpected failure: the stream is given up and, once the stop comes, the user
  // is told and the controller gets its Done.
  void fail(std::string_view what, Receiver<AudioChunk>& audio, Receiver<StopSignal>& stop);

  // The dictation is over: the notice that the answer is slow comes down, where the
  // notification service can take it back.
  void withdraw_slow_notice();

 private:
  bool set_up(uint32_t capture_rate, bool manage_volume);
  void take(const AudioChunk& chunk);
  void hand(std::vector<uint8_t> bytes);
  void follow_input_level();
  void mark_pause();
  bool in_pause() const;
  // The stop signal; true for Stop, whose instant is kept.
  bool wait_for_stop(Receiver<StopSignal>& stop);
  bool write_tail();
  RecordingStats check_microphone();
  void keep_gain(const RecordingStats& stats);
  TranscriptionResult end_stream_and_wait(const std::string& idempotency_key);
  void fail_encoding(const std::string& error);
  void notify_failed();
  void send_done();
  void give_up_stream();

  const RecordingEnvironment& env_;
  const std::string device_;
  std::optional<std::string> language_;
  std::optional<AudioPipeline> pipeline_;
  std::optional<StreamHandle> stream_;
  std::vector<uint8_t> webm_;  // every byte handed to the stream
  std::optional<InputLevelFollower> level_follower_;
  // Counts over the whole recording and is not reset when speech resumes.
  uint32_t pause_flushes_ = 0;
  Outcome encoded_;  // once failed, chunks are dropped
  // Lets fail know whether the stop signal was already taken from the channel; a second read would
  // wait for a signal that is not coming.
  bool stop_read_ = false;
  std::optional<Clock::time_point> stop_instant_;
  bool done_owed_ = false;  // a Stop came and no Done was sent or handed on yet
  std::optional<NotificationId> slow_notice_;  // shown and not yet withdrawn
};

// The audio is drained to its end before the stop is read. That order matters: the stop is sent
// after the capture has ended, and the chunks still queued at the press belong to the recording.
void RecordingWorker::run(uint32_t capture_rate, bool manage_volume, Receiver<AudioChunk>& audio,
                          Receiver<StopSignal>& stop) {
  if (!set_up(capture_rate, manage_volume)) {
    audio = Receiver<AudioChunk>();  // the capture's chunks are of no use now
    // The failure is told only at the stop; after a cancel there is nothing to report.
    if (wait_for_stop(stop)) {
      notify_failed();
      send_done();
    }
    return;
  }
  while (std::optional<AudioChunk> chunk = audio.recv()) take(*chunk);

  if (!wait_for_stop(stop)) {
    give_up_stream();
    return;
  }
  timing_log("worker got the stop");
  // An encoding error in mid-recording surfaces here, after the stop, as take only drops the later
  // chunks.
  if (!encoded_) return fail_encoding(encoded_.error());
  if (!write_tail()) return;

  const RecordingStats stats = check_microphone();
  const Vad& gate = pipeline_->gate;
  // Without a model the gate cannot tell silence from speech, so such a recording is sent anyway.
  if (gate.has_model() && !gate.speech_seen()) {
    timing_log("no speech heard: nothing sent");
    env_.emit_event("dictation-silent");
    give_up_stream();
    send_done();
    return;
  }
  timing_log("encoder finished");
  keep_gain(stats);

  std::optional<std::string> key = random_token(IDEMPOTENCY_KEY_BYTES);
  // The exception reaches recording_worker_in, where fail reports it and sends the Done.
  if (!key) throw std::runtime_error("system randomness");
  TranscriptionResult result = end_stream_and_wait(*key);
  timing_log("answer received");
  // webm_ may be moved away only now, as the fallback and the hedge read it during the wait.
  env_.handle_result(std::move(result), std::move(webm_), std::move(*key), stop_instant_);
  // Cleared after the call: if handle_result throws, the Done is still owed and fail sends it.
  done_owed_ = false;
}

// Prepares the pipeline and opens the stream. On false neither pipeline_ nor stream_ exists, so
// the caller must not go on to take or write_tail.
bool RecordingWorker::set_up(uint32_t capture_rate, bool manage_volume) {
  language_ = dictation_prefs().language;
  const float gain = app_state().settings.with(
      [&](const Settings& settings) { return stored_mic_gain(settings.mic_gains, device_); });
  auto created = env_.create_encoder();
  if (!created) {
    log_error("encoder", created.error());
    return false;
  }
  auto& [encoder, header] = *created;
  pipeline_.emplace(capture_rate, std::move(encoder), gain);
  if (manage_volume) {
    level_follower_ = InputLevelFollower::start(env_.read_input_level(), Clock::now());
    // The engine has to know the level the microphone starts at before the first chunk is
    // processed.
    if (level_follower_) pipeline_->processor.set_analog_level(level_follower_->engine_level());
  }
  stream_ = StreamHandle::start(env_.api_client(), language_, env_.timings.stream);
  // The header goes through hand like all later bytes, so webm_ and the stream both begin with it.
  hand(std::move(header));
  return true;
}

void RecordingWorker::take(const AudioChunk& chunk) {
  if (!encoded_) return;
  AudioPipeline& p = *pipeline_;
  p.meter.update(chunk);
  std::vector<float> resampled;
  resampled.reserve(chunk.size() + 8);
  p.resampler.push(chunk, resampled);
  std::vector<float> kept = p.kept_samples(resampled, false);
  p.pending.insert(p.pending.end(), kept.begin(), kept.end());
  std::vector<uint8_t> clusters;
  // Samples not encoded yet stay in pending for the next chunk or for write_tail.
  encoded_ = encode_pending(p.encoder, p.pending, false, clusters);
  if (encoded_) hand(std::move(clusters));
  follow_input_level();
  // Comes after hand, so a mark set now covers this chunk's clusters as well.
  mark_pause();
}

void RecordingWorker::hand(std::vector<uint8_t> bytes) {
  // Copied before the move below, which leaves bytes without its content.
  webm_.insert(webm_.end(), bytes.begin(), bytes.end());
  stream_->send_chunk(std::move(bytes));
}

void RecordingWorker::follow_input_level() {
  if (!level_follower_) return;
  std::optional<int> level = level_follower_->next_change(pipeline_->processor.analog_level(), Clock::now(),
                                                          env_.timings.level_change);
  if (level) env_.change_input_level(*level);
}

bool RecordingWorker::in_pause() const {
  const Vad& gate = pipeline_->gate;
  // Silence before the first word is no pause. After speech, 499 ms of quiet is not enough and 500
  // ms is.
  return gate.has_model() && gate.speech_seen() && gate.quiet_ms() >= PAUSE_QUIET_MS;
}

// One mark per pause, standing until the speech resumes; the queued packets go out first
// so that the service has every byte up to the mark.
void RecordingWorker::mark_pause() {
  if (!in_pause()) {
    stream_->clear_speculation();
    return;
  }
  // After six marks, later pauses in the recording get none. The second test keeps a long pause,
  // which passes here with each chunk, from being marked again.
  if (pause_flushes_ >= MAX_PAUSE_FLUSHES || stream_->last_speculated()) return;
  WebmEncoder& encoder = pipeline_->encoder;
  if (encoder.queued_packets() > 0) hand(encoder.write_cluster());
  stream_->speculate();
  ++pause_flushes_;
}

// Blocks until the controller decides. A Cancel and a closed channel both give false, and no Done
// is owed for either.
bool RecordingWorker::wait_for_stop(Receiver<StopSignal>& stop) {
  stop_read_ = true;
  std::optional<StopSignal> signal = stop.recv();
  auto* pressed = signal ? std::get_if<StopSignal::Stop>(&signal->value) : nullptr;
  if (!pressed) return false;
  stop_instant_ = pressed->instant;
  done_owed_ = true;
  return true;
}

bool RecordingWorker::write_tail() {
  timing_log("encoder finishing");
  AudioPipeline& p = *pipeline_;
  std::vector<float> rest;
  // The stages are emptied in the order the samples pass through them: first the resampler's rest,
  // then processor and gate with flush set, then the encoder. Another order would leave the last
  // sounds behind in an earlier stage.
  p.resampler.finish(rest);
  std::vector<float> kept = p.kept_samples(rest, true);
  p.pending.insert(p.pending.end(), kept.begin(), kept.end());
  std::vector<uint8_t> tail;
  if (Outcome encoded = encode_pending(p.encoder, p.pending, true, tail); !encoded) {
    fail_encoding(encoded.error());
    return false;
  }
  hand(std::move(tail));
  timing_log("encoder tail written");
  return true;
}

// Compares the recording with the remembered silent microphone and updates that mark. The
// "mic-problem" event goes out both when the problem appears and when it clears.
RecordingStats RecordingWorker::check_microphone() {
  const AudioPipeline& p = *pipeline_;
  const RecordingStats stats = recording_stats(p.meter, p.gate, p.gain);
  if (!stats.silent) {
    // A good recording clears the mark only for its own device; another microphone's problem stays
    // noted.
    if (silent_mic() == device_) {
      set_silent_mic(std::nullopt);
      env_.emit_event("mic-problem");
    }
    return stats;
  }
  set_silent_mic(device_);
  env_.emit_event("mic-problem");
  const std::string title = mic_problem_texts(device_, env_.read_input_level().muted.value_or(false)).title;
  // Before setup is done the problem is only noted and announced as an event, without a
  // notification.
  if (!app_state().settings.with([](const Settings& s) { return s.setup_done; })) return stats;
  if (p.gate.has_model() && !p.gate.speech_seen()) {
    env_.notify(title, translate("desktop.notify.micPageOpen"));
    env_.open_settings("microphone-check");
  } else if (MIC_NOTICES.with([&](MicNotices& notices) { return notices.claim(device_, Clock::now()); })) {
    env_.notify(title, translate("desktop.notify.micPageSee"));
  }
  return stats;
}

void RecordingWorker::keep_gain(const RecordingStats& stats) {
  // Too little speech gives no gain worth keeping, and a device without a name has no key to store
  // it under.
  if (!stats.enough_speech || device_.empty()) return;
  app_state().settings.with([&](Settings& settings) {
    // Saved while the settings are still locked, and only when the gain really changed.
    if (keep_mic_gain(settings.mic_gains, device_, stats.gain)) env_.save_settings(settings);
  });
}

// Ends the stream and waits for the first answer that counts, starting the full upload when
// the stream fails or is slow, for at most the answer limit.
TranscriptionResult RecordingWorker::end_stream_and_wait(const std::string& idempotency_key) {
  // The end message names the marked pause only when the recording ended in it.
  if (!in_pause()) stream_->clear_speculation();
  const RecordingTimings& timings = env_.timings;
  auto [answer_sender, answers] = make_channel<WorkerAnswer>();
  // Fetched before the handle moves to the finisher thread; the wait reads the stream's pace
  // through it.
  const SharedProgress progress = stream_->progress();
  const Clock::time_point started = Clock::now();
  // The handle sits behind a shared pointer because the thread's body is copied, while the handle
  // itself is moved.
  spawn_thread("stream finisher", [stream = std::make_shared<StreamHandle>(std::move(*stream_)),
                                   idempotency_key, answers = answer_sender] {
    answers.send(WorkerAnswer{WorkerAnswer::Stream{finish_stream(std::move(*stream), idempotency_key)}});
  });
  // An exception during the wait then finds no stream in give_up_stream and does not abort a
  // moved-from handle.
  stream_.reset();

  AnswerWait wait(started, hedge_threshold(webm_.size(), timings.hedge_base, timings.hedge_size_cap),
                  timings.caught_up);
  const Clock::time_point limit = started + timings.answer_limit;
  bool slow_shown = false;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= limit) {
      log_error("transcription", "no answer in time");
      return ApiError::network("no answer in time");
    }
    // Wakes at the next tick or at the limit, whichever is first. With a tick of 200 ms and 50 ms
    // left, it waits 50 ms.
    auto received = answers.recv_until(std::min(now + timings.answer_tick, limit));
    AnswerWait::Step step = AnswerWait::Wait{};
    if (received.value) step = wait.on_answer(std::move(*received.value));
    // Also runs after an answer that settled nothing; on_tick itself refuses a second upload.
    if (std::holds_alternative<AnswerWait::Wait>(step)) {
      const Clock::time_point at = Clock::now();
      step = wait.on_tick(progress->with([&](const StreamProgress& p) { return stream_pace(p, at); }), at);
    }
    if (auto* chosen = std::get_if<AnswerWait::Chosen>(&step)) return std::move(chosen->result);
    if (std::holds_alternative<AnswerWait::UploadHere>(step)) {
      // Runs on this thread, and its result is final: the loop is not entered again.
      return env_.upload_recording(webm_, language_, idempotency_key, std::nullopt);
    }
    if (auto* upload = std::get_if<AnswerWait::StartUpload>(&step)) {
      // answer_sender stays in this function, so the upload can answer into the same channel as
      // the stream.
      env_.spawn_full_upload(answer_sender, webm_, language_, idempotency_key, upload->reason);
    }
    // Counted from the stop press rather than from the start of the wait, since that is the delay
    // the user feels.
    if (!slow_shown && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *stop_instant_) >=
                           timings.slow_notice) {
      slow_notice_ = env_.notify("Quorbell", translate("indicator.slow"));
      slow_shown = true;
    }
  }
}

void RecordingWorker::fail_encoding(const std::string& error) {
  log_error("encoder", error);
  give_up_stream();
  notify_failed();
  send_done();
}

void RecordingWorker::notify_failed() {
  env_.notify(translate("desktop.notify.failed"), translate("desktop.notify.notPrepared"));
}

void RecordingWorker::send_done() {
  send_dictation_command(DictationCommand::Done);
  done_owed_ = false;
}

void RecordingWorker::give_up_stream() {
  // After the finisher took the stream, or when set_up failed, there is none to abort.
  if (stream_) stream_->abort();
  stream_.reset();
}

void RecordingWorker::withdraw_slow_notice() {
  // Emptied in the same step, so a notice is withdrawn once at most.
  if (slow_notice_) env_.withdraw_notification(*std::exchange(slow_notice_, std::nullopt));
}

void RecordingWorker::fail(std::string_view what, Receiver<AudioChunk>& audio, Receiver<StopSignal>& stop) {
  log_error("recording worker", what);
  give_up_stream();
  // Dropping the receiver frees the queued chunks; nobody will read them any more.
  audio = Receiver<AudioChunk>();
  // The controller ignores a Done while it is still recording, so the failure waits for the user's
  // stop before anything is reported.
  if (!stop_read_) wait_for_stop(stop);
  // Nothing is owed after a cancel, or when the failure came after the Done was sent or handed on.
  if (!done_owed_) return;
  notify_failed();
  send_done();
}

}  // namespace

// Binds the worker's outside effects to the process's own functions; the timings keep their
// defaults until recording_worker replaces them.
RecordingEnvironment process_recording_environment() {
  RecordingEnvironment env;
  env.api_client = api_client;
  env.create_encoder = WebmEncoder::create;
  env.read_input_level = read_input_level;
  env.change_input_level = start_input_level_change;
  env.save_settings = save_settings;
  env.emit_event = [](std::string_view event) { emit_event(event); };
  env.notify = [](std::string_view title, std::string_view body) { return show_notification(title, body); };
  env.withdraw_notification = [](NotificationId id) { withdraw_notification(id); };
  env.open_settings = open_settings;
  env.spawn_full_upload = spawn_full_upload;
  env.upload_recording = upload_recording;
  env.handle_result = handle_transcription_result;
  return env;
}

void recording_worker(uint32_t capture_rate, std::string device_name, bool manage_volume,
                      Receiver<AudioChunk> audio, Receiver<StopSignal> stop,
                      const RecordingTimings& timings) {
  // Lives on this stack frame for the whole recording, as the worker holds only a reference to it.
  RecordingEnvironment env = process_recording_environment();
  env.timings = timings;
  recording_worker_in(env, capture_rate, std::move(device_name), manage_volume, std::move(audio),
                      std::move(stop));
}

void recording_worker_in(const RecordingEnvironment& env, uint32_t capture_rate, std::string device_name,
                         bool manage_volume, Receiver<AudioChunk> audio, Receiver<StopSignal> stop) {
  // audio and stop stay owned here and go to run by reference, so fail can still use them after an
  // exception.
  RecordingWorker worker(env, std::move(device_name));
  Outcome ran = catch_failure([&] { worker.run(capture_rate, manage_volume, audio, stop); });
  if (!ran) worker.fail(ran.error(), audio, stop);
  // Reached on every path, after run as well as after fail, so the slow notice does not outlive
  // the dictation.
  worker.withdraw_slow_notice();
}

}  // namespace qb
