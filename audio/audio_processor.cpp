/*
 * Cuts incoming audio into fixed frames and runs each through the processing engine. Samples
 * collect in pending_ until a frame is full, and a frame the engine is missing for or fails on is
 * passed on raw, so output length never depends on the engine. Once a level is held, it goes to
 * the engine before each frame and is replaced by the engine's recommendation after it.
 */
#include "audio/audio_processor.h"

#include <algorithm>

#include "base/log.h"

namespace qb {

namespace {

constexpr std::string_view LOG_AREA = "audio processing";
constexpr int LEVEL_MAX = 255;

// Clamps before narrowing, so 300 becomes 255 instead of wrapping to 44.
uint8_t clamp_level(int level) { return static_cast<uint8_t>(std::clamp(level, 0, LEVEL_MAX)); }

}  // namespace

AudioProcessor::AudioProcessor() : frame_output_(PROCESS_FRAME_SAMPLES, 0.0f) {
  pending_.reserve(4 * PROCESS_FRAME_SAMPLES);
  use_engine(AudioProcessingEngine::GainMode::Digital);
}

// Without an engine the audio passes through unprocessed: a dictation is
// better off with raw audio than with none.
void AudioProcessor::use_engine(AudioProcessingEngine::GainMode mode) {
  auto created = AudioProcessingEngine::create(mode);
  if (created) {
    engine_ = std::move(*created);
  } else {
    engine_.reset();
    log_error(LOG_AREA, created.error());
  }
}

void AudioProcessor::set_analog_level(int level) {
  // Only the first level switches the engine; a later switch would throw away what the engine has
  // adapted to so far.
  if (!level_ && engine_) use_engine(AudioProcessingEngine::GainMode::AnalogLevel);
  level_ = clamp_level(level);
}

std::vector<float> AudioProcessor::process(std::span<const float> samples, bool flush) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t padding = 0;
  if (flush && pending_.size() % PROCESS_FRAME_SAMPLES != 0) {
    // With 480-sample frames, flushing 1000 samples leaves 40 over, so 440 zeros make three frames
    // and the result is cut back to 1000. Without flush, 960 come out and 40 wait.
    padding = PROCESS_FRAME_SAMPLES - pending_.size() % PROCESS_FRAME_SAMPLES;
    pending_.resize(pending_.size() + padding, 0.0f);
  }

  const size_t frames = pending_.size() / PROCESS_FRAME_SAMPLES;
  std::vector<float> result;
  result.reserve(frames * PROCESS_FRAME_SAMPLES);
  for (size_t f = 0; f < frames; ++f) {
    process_frame(
        std::span(pending_).subspan(f * PROCESS_FRAME_SAMPLES).first<PROCESS_FRAME_SAMPLES>(),
        result);
  }
  // Erased only after the loop, because the frames handed out above are views into pending_.
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(frames * PROCESS_FRAME_SAMPLES));

  if (padding > 0 && result.size() >= padding) result.resize(result.size() - padding);
  return result;
}

void AudioProcessor::process_frame(std::span<const float, PROCESS_FRAME_SAMPLES> frame,
                                   std::vector<float>& result) {
  if (!engine_) {
    result.insert(result.end(), frame.begin(), frame.end());
    return;
  }
  if (level_) engine_->set_applied_level(*level_);
  const int error = engine_->process(frame, std::span<float, PROCESS_FRAME_SAMPLES>(frame_output_));
  if (error != 0) {
    // The engine's output is unusable then; keep the frame as it came.
    if (!error_logged_) {
      // Logged once per processor, since a lasting fault would otherwise add a line for every
      // frame.
      log_error(LOG_AREA, "frame failed: " + AudioProcessingEngine::error_text(error));
      error_logged_ = true;
    }
    result.insert(result.end(), frame.begin(), frame.end());
    return;
  }
  result.insert(result.end(), frame_output_.begin(), frame_output_.end());
  // Reached only after a successful frame; a failed one leaves the held level as it was.
  if (level_) level_ = clamp_level(engine_->recommended_level());
}

}  // namespace qb
