#pragma once
// The audio-processing engine: WebRTC's high-pass filter, strong noise
// suppression and automatic gain control on 10 ms frames of 48 kHz mono.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/expected.h"

namespace qb {

class AudioProcessingEngine {
 public:
  static constexpr int RATE = 48000;
  static constexpr size_t FRAME_SAMPLES = 480;  // 10 ms

  enum class GainMode {
    // The gain is adapted in the digital domain only; no level is exchanged.
    Digital,
    // The caller owns an input volume (0..255): it tells the engine the level
    // applied before every frame and reads back the recommended one after it.
    AnalogLevel,
  };

  // A configured engine, or the text of the step that failed.
  static Expected<AudioProcessingEngine> create(GainMode mode);

  AudioProcessingEngine(AudioProcessingEngine&&) noexcept;
  AudioProcessingEngine& operator=(AudioProcessingEngine&&) noexcept;
  ~AudioProcessingEngine();

  GainMode mode() const { return mode_; }

  // Processes one frame from `in` into `out` (they may be the same memory).
  // Returns 0, or the engine's error code, in which case `out` is unusable.
  // error_text names the code.
  int process(std::span<const float, FRAME_SAMPLES> in, std::span<float, FRAME_SAMPLES> out);

  // Analog mode only: the level applied to the frame about to be processed,
  // and the level the engine recommends after the last frame.
  void set_applied_level(int level);
  int recommended_level();

  static std::string error_text(int code);

 private:
  struct Impl;
  AudioProcessingEngine(std::unique_ptr<Impl> impl, GainMode mode);
  std::unique_ptr<Impl> impl_;
  GainMode mode_;
};

}  // namespace qb
