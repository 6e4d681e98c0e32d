#pragma once
// The microphone check: listens to the microphone that dictation would use, shows the page
// a live wave, asks for speech (louder when little comes), and ends with one result: good,
// silent, no speech or unavailable. On the system's default input it lets the processing
// engine steer the input level, as a dictation does. A good or silent result updates the
// silent-microphone record and announces it with "mic-problem".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_processor.h"
#include "audio/stream.h"
#include "audio/vad.h"
#include "base/channel.h"
#include "base/guarded.h"
#include "mic/capture.h"
#include "mic/input_level_follower.h"
#include "mic/mic_events.h"
#include "mic/micvol.h"

namespace qb {

struct MicCheckStop {};

// The stop sender of the check started last; absent before the first check and after a stop.
extern Guarded<std::optional<Sender<MicCheckStop>>>& MIC_CHECK_STOP;  // never destroyed

// What a check reaches beyond its audio stages.
struct MicCheckEnvironment {
  EventSink emit;
  // Starts the capture that dictation would use.
  std::function<CaptureStart(Sender<AudioChunk>)> start_capture;
  std::function<InputLevel()> read_input_level;
  // Starts setting the system input level (0..255) without waiting for it.
  std::function<void(int)> change_input_level;
  std::function<Vad()> make_gate;
};

// The running program's parts, reporting through `emit`.
MicCheckEnvironment process_mic_check_environment(EventSink emit);

// One check after its capture has opened, pass by pass. The instants come from the
// caller, so the long roads can be walked without waiting.
class MicCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the input level when the capture runs on the default input.
  MicCheck(const MicCheckEnvironment& env, const CaptureInfo& capture, Vad gate, Clock::time_point now);

  // One captured chunk: meter, wave buffer, processing, voice gate and the level change.
  void take(std::span<const float> chunk, Clock::time_point now);

  // The rest of a pass: wave, then the judgement. True when the check has sent its result.
  bool judge(Clock::time_point now);

  // Ends the check with "unavailable": its capture was lost.
  void report_unavailable() const;

 private:
  bool heard_only_silence() const;
  void send_phase(std::string_view phase) const;
  // Good or silent: the silent-microphone record, the result and "mic-problem".
  void report_mic_check_result(bool silent) const;
  void send_no_speech() const;

  const MicCheckEnvironment& env_;
  const std::string mic_;
  Resampler resampler_;
  AudioProcessor processor_;
  Vad gate_;
  LevelMeter meter_;
  std::vector<float> wave_buffer_;  // the newest raw samples
  std::vector<float> resampled_;
  std::optional<InputLevelFollower> level_follower_;
  Clock::time_point start_;
  Clock::time_point last_wave_;
  std::optional<Clock::time_point> enough_speech_at_;
  bool speak_sent_ = false;
  bool louder_sent_ = false;
};

// Thread body of one check: runs until its result, a stop message or the end of the capture.
void run_mic_check(const MicCheckEnvironment& env, Receiver<MicCheckStop> stop);

// Takes the sender out of MIC_CHECK_STOP and sends the stop: the running check ends without
// another event. Nothing happens when no check runs.
void stop_mic_check();

// Stops the running check and starts a new one on a thread of its own.
void start_mic_check(MicCheckEnvironment env);

// The page commands: a check started afresh (the running one stopped first), and a stop.
void mic_check_start(const shell::AppHandle& app);
void mic_check_stop();

}  // namespace qb
