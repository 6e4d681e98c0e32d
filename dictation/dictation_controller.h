#pragma once
// The one place that decides what a dictation command means: it starts, stops and cancels
// recordings, re-sends a kept recording on Retry and returns to idle on Done.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/dictation_command.h"
#include "app/state.h"
#include "base/channel.h"
#include "dictation/recording_worker.h"
#include "mic/capture.h"
#include "mic/sound.h"

namespace qb {

// A recording shorter than this is cancelled by the toggle that ends it.
inline constexpr uint64_t MIN_RECORDING_MS = 500;

// Everything the controller does outside itself. The process's own is
// process_controller_environment(); tests put their own pieces in.
struct ControllerEnvironment {
  std::function<uint64_t()> ms_since_start;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<CaptureStart(Sender<AudioChunk>)> start_capture;
  // Starts the recording worker on a thread of its own; never waits for it.
  std::function<void(const CaptureHandle&, Receiver<AudioChunk>, Receiver<StopSignal>)> start_worker;
  std::function<void(const std::string&)> report_mic_error;
  std::function<bool()> sounds_on;
  std::function<void(Chime)> chime;
  std::function<void(bool)> arm_cancel_key;
  std::function<void(DictationState)> show_state;
  // Brings the tray's copy-last and retry items up to date with the state.
  std::function<void()> refresh_menu;
  std::function<void()> start_warmup;
  // Starts re-sending a kept recording on a thread of its own.
  std::function<void(RetryRecording)> start_retry;
};
ControllerEnvironment process_controller_environment();

class DictationController {
 public:
  explicit DictationController(ControllerEnvironment env) : env_(std::move(env)) {}

  void handle(DictationCommand command);

 private:
  enum class Phase { Idle, Recording, Sending };

  // The running recording: dropping it stops the capture and closes the worker's stop channel.
  struct ActiveRecording {
    CaptureHandle capture;
    Sender<StopSignal> stop;
  };

  void start_recording();
  void stop_recording();
  void cancel_recording();
  void retry();
  void finish();
  void chime(Chime chime) const;

  ControllerEnvironment env_;
  Phase phase_ = Phase::Idle;
  uint64_t started_ms_ = 0;
  std::optional<ActiveRecording> active_;
};

// The thread body: runs until every sender of the command channel is gone.
void dictation_controller(Receiver<DictationCommand> commands);

// Thread body for Retry: uploads the kept recording again and hands over the outcome.
void retry_saved_recording(RetryRecording recording);

}  // namespace qb
