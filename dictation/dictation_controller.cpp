/*
 * Turns dictation commands into the start, stop or cancel of a recording, a retry, or the return
 * to idle, with phase_ deciding which commands count. One thread handles the commands in turn, so
 * phase_ and active_ need no lock. A recording joins a capture and a worker thread through an
 * audio channel, and the worker gets its end through a stop channel. The worker or the retry
 * thread works on alone while the phase is Sending, until a Done command comes back.
 */
#include "dictation/dictation_controller.h"

#include <memory>
#include <utility>

#include "app/api_client.h"
#include "app/i18n.h"
#include "app/timing_log.h"
#include "base/thread.h"
#include "dictation/dictation_state.h"
#include "dictation/full_upload.h"
#include "dictation/transcription_result.h"
#include "integration/notifications.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/tray.h"
#include "mic/microphones.h"

namespace qb {

void DictationController::handle(DictationCommand command) {
  switch (command) {
    case DictationCommand::Toggle:
      // A Toggle while Sending does nothing: a new recording can start only after Done.
      if (phase_ == Phase::Idle) {
        start_recording();
      } else if (phase_ == Phase::Recording) {
        uint64_t now = env_.ms_since_start();
        // Keeps the unsigned subtraction from wrapping to a huge length. A press after 499 ms
        // cancels, one after 500 ms stops and sends.
        uint64_t elapsed = now > started_ms_ ? now - started_ms_ : 0;
        if (elapsed >= MIN_RECORDING_MS) stop_recording();
        else cancel_recording();
      }
      return;
    case DictationCommand::Cancel:
      if (phase_ == Phase::Recording) cancel_recording();
      return;
    case DictationCommand::Retry:
      // While recording, the microphone must end through Toggle or Cancel first.
      if (phase_ == Phase::Idle) retry();
      return;
    case DictationCommand::Done:
      // A Done while recording belongs to an earlier dictation; the recording goes on.
      if (phase_ != Phase::Recording) finish();
      return;
  }
}

void DictationController::start_recording() {
  started_ms_ = env_.ms_since_start();
  auto [audio_sender, audio] = make_channel<AudioChunk>();
  CaptureStart capture = env_.start_capture(std::move(audio_sender));
  if (!capture.ok()) {
    // The phase is still Idle here, so the next Toggle simply tries again.
    env_.report_mic_error(capture.error());
    return;
  }
  auto [stop_sender, stop] = make_channel<StopSignal>();
  // Must come before the move into active_: the worker's start reads the capture's rate, name and
  // volume flag.
  env_.start_worker(*capture, std::move(audio), std::move(stop));
  active_.reset();
  active_.emplace(ActiveRecording{std::move(*capture), std::move(stop_sender)});
  chime(Chime::Start);
  env_.arm_cancel_key(true);
  env_.show_state(DictationState::Recording);
  env_.start_warmup();
  phase_ = Phase::Recording;
}

void DictationController::stop_recording() {
  auto instant = env_.now();
  record_stop_press(instant);
  chime(Chime::Stop);
  {
    // Moved into a local so that the capture and the stop sender are gone at the end of this
    // block, before the state turns to Sending.
    ActiveRecording recording = std::move(*active_);
    active_.reset();
    // Every chunk recorded up to the press is in the worker's channel once the capture
    // thread has ended, also what the device or server still held at the press.
    recording.capture.stop_at(instant);
    recording.stop.send(StopSignal{StopSignal::Stop{instant}});
    timing_log("recording handed to the upload");
  }
  env_.arm_cancel_key(false);
  env_.show_state(DictationState::Sending);
  timing_log("tray icon set");
  phase_ = Phase::Sending;
}

void DictationController::cancel_recording() {
  env_.arm_cancel_key(false);
  {
    ActiveRecording recording = std::move(*active_);
    active_.reset();
    recording.capture.stop();
    // Sent explicitly, although a closed stop channel would also make the worker give up the
    // recording.
    recording.stop.send(StopSignal{StopSignal::Cancel{}});
  }
  chime(Chime::Cancel);
  env_.show_state(DictationState::Idle);
  phase_ = Phase::Idle;
}

void DictationController::retry() {
  // Takes the recording and leaves none behind in one step, so two Retry commands cannot send the
  // same one twice.
  std::optional<RetryRecording> kept = app_state().retry_recording.exchange(std::nullopt);
  if (!kept) {
    env_.refresh_menu();
    return;
  }
  env_.show_state(DictationState::Sending);
  env_.start_retry(std::move(*kept));
  env_.refresh_menu();  // the kept recording is gone: Retry goes off
  phase_ = Phase::Sending;
}

void DictationController::finish() {
  // Read and cleared together, so the next dictation does not inherit this one's paste.
  bool pasted = PASTED_FLAG.exchange(false);
  env_.show_state(pasted ? DictationState::Done : DictationState::Idle);
  env_.refresh_menu();
  phase_ = Phase::Idle;
}

void DictationController::chime(Chime chime) const {
  if (env_.sounds_on()) env_.chime(chime);
}

ControllerEnvironment process_controller_environment() {
  ControllerEnvironment env;
  env.ms_since_start = [] { return ms_since_start(); };
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.start_capture = [](Sender<AudioChunk> audio) { return start_chosen_capture(std::move(audio)); };
  env.start_worker = [](const CaptureHandle& capture, Receiver<AudioChunk> audio, Receiver<StopSignal> stop) {
    // A thread body is copied: the channels travel behind one shared pointer.
    auto channels = std::make_shared<std::pair<Receiver<AudioChunk>, Receiver<StopSignal>>>(
        std::move(audio), std::move(stop));
    // The capture's fields are copied into the thread, because the reference to the handle need
    // not outlive this call.
    spawn_thread("recording worker", [rate = capture.capture_rate, name = capture.device_name,
                                      manage_volume = capture.manage_volume, channels] {
      recording_worker(rate, name, manage_volume, std::move(channels->first), std::move(channels->second));
    });
  };
  env.report_mic_error = [](const std::string& error) {
    emit_event("mic-error", error);
    spawn_thread("notification", [error] {
      show_notification(translate("desktop.notify.micUnavailable"), error);
    });
  };
  env.sounds_on = sounds_enabled;
  env.chime = spawn_chime;
  env.arm_cancel_key = arm_cancel_shortcut;
  env.show_state = set_dictation_state;
  env.refresh_menu = refresh_tray_menu;
  env.start_warmup = [] {
    spawn_thread("warm-up", [] { send_warmup(api_client()); });
  };
  env.start_retry = [](RetryRecording recording) {
    spawn_thread("retry", [recording = std::move(recording)]() mutable {
      retry_saved_recording(std::move(recording));
    });
  };
  return env;
}

void dictation_controller(Receiver<DictationCommand> commands) {
  // One controller serves the whole loop, so the phase carries over from one command to the next.
  DictationController controller(process_controller_environment());
  while (std::optional<DictationCommand> command = commands.recv()) controller.handle(*command);
}

void retry_saved_recording(RetryRecording recording) {
  std::optional<std::string> language = dictation_prefs().language;
  std::optional<TranscriptionResult> result;
  Outcome attempted = run_guarded("retry", [&] {
    // The recording keeps its idempotency key across attempts, so that a repeated upload can be
    // recognised as the same request.
    result = upload_recording(recording.webm, language, recording.idempotency_key, std::nullopt);
  });
  // A failed attempt still ends the dictation, with the recording kept again.
  if (!result) result = ApiError::network(attempted ? "retry failed" : attempted.error());
  handle_transcription_result(std::move(*result), std::move(recording.webm),
                              std::move(recording.idempotency_key), std::nullopt);
}

}  // namespace qb
