#pragma once
// Cleans 48 kHz mono audio in 10 ms frames (high-pass filter, noise
// suppression, automatic gain control) and, when the caller manages the
// system input level, carries the engine's recommendation for it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio_processing/audio_processing.h"

namespace qb {

inline constexpr size_t PROCESS_FRAME_SAMPLES = AudioProcessingEngine::FRAME_SAMPLES;

class AudioProcessor {
 public:
  AudioProcessor();

  // The processed samples: whole frames only, the rest waits for the next
  // call. With `flush` the rest is padded to a frame, processed, and
  // returned without the padding.
  std::vector<float> process(std::span<const float> samples, bool flush);

  // Holds the input level (clamped to 0..255) that the caller applied.
  // From then on every frame tells the engine the held level and the engine's
  // recommendation replaces it. Give the first level before processing: it
  // moves the engine to its level-steering mode, which starts afresh.
  void set_analog_level(int level);
  std::optional<uint8_t> analog_level() const { return level_; }

 private:
  void process_frame(std::span<const float, PROCESS_FRAME_SAMPLES> frame,
                     std::vector<float>& result);
  void use_engine(AudioProcessingEngine::GainMode mode);

  std::optional<AudioProcessingEngine> engine_;  // none when it could not be set up
  std::optional<uint8_t> level_;
  std::vector<float> pending_;
  std::vector<float> frame_output_;
  bool error_logged_ = false;
};

}  // namespace qb
