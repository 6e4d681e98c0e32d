#pragma once
// The first stages of a recording: the level meter over the raw captured
// samples, the resampler to 48 kHz, and the summary taken at the end.
// Samples are 32-bit floats, full scale about ±1.0; no stage clamps them.
#include <cstdint>
#include <span>
#include <vector>

#include "audio/vad.h"

namespace qb {

inline constexpr uint32_t SAMPLE_RATE = 48000;

// Turns mono samples at the capture rate into mono samples at 48 kHz by linear
// interpolation: output sample k stands for input position k × rate / 48000.
// The position is kept as an exact fraction, so the output does not depend on
// how the input is split into pieces. At 48 kHz it is a plain copy.
class Resampler {
 public:
  explicit Resampler(uint32_t rate);

  // Appends the samples that can be interpolated so far; at least one input
  // sample always stays for the next call.
  void push(std::span<const float> input, std::vector<float>& output);

  // Appends the sample at the current position, if any, and empties the
  // buffer. Called once, after the last push.
  void finish(std::vector<float>& output);

 private:
  // Index into the buffer of the next output sample's left neighbour.
  size_t position() const {
    return static_cast<size_t>(produced_ * rate_ / SAMPLE_RATE - consumed_);
  }

  uint64_t rate_;
  uint64_t produced_ = 0;  // output samples so far
  uint64_t consumed_ = 0;  // input samples dropped from the front of the buffer
  std::vector<float> buffer_;
};

// Watches raw captured samples for a silent microphone.
struct LevelMeter {
  uint64_t samples = 0;
  float peak = 0.0f;

  void update(std::span<const float> chunk);
};

inline constexpr float SILENCE_PEAK = 0.000001f;
inline constexpr uint32_t MIN_SPEECH_WINDOWS = 10;

// The summary of one recording.
struct RecordingStats {
  bool silent = false;         // samples were seen, all of them below SILENCE_PEAK
  bool enough_speech = false;  // the voice gate ran its model and heard enough speech
  float gain = 0.0f;           // the recording's gain, as fixed at its start
};

// Of the recording's voice gate only its model flag and speech-window count are read.
RecordingStats recording_stats(const LevelMeter& meter, const Vad& gate, float gain);

}  // namespace qb
