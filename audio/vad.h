#pragma once
// The voice gate: decides 32 ms at a time whether the microphone hears speech
// and keeps long silences out of the recording. A small recurrent
// voice-activity model gives the speech probability of each window; the gate
// adds thresholds, a hang-over, a pre-roll and the counters its callers read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/onnx/onnx_model.h"

namespace qb {

inline constexpr size_t VAD_WINDOW_SAMPLES = 512;   // 32 ms at 16 kHz
inline constexpr size_t VAD_CONTEXT_SAMPLES = 64;   // carried over from the previous window
inline constexpr size_t VAD_DECIMATION = 3;         // 48 kHz to 16 kHz
inline constexpr size_t PREROLL_SAMPLES = 24000;    // 500 ms at 48 kHz
inline constexpr uint32_t GATE_HANGOVER_MS = 2000;
inline constexpr uint32_t VAD_WINDOW_MS = 32;
inline constexpr float SPEECH_PROB_OPEN = 0.5f;
inline constexpr float SPEECH_PROB_QUIET = 0.35f;
inline constexpr float SPEECH_PROB_WINDOW = 0.8f;

// The embedded voice-activity model (ONNX): input [1, 576] (context then new
// samples, 16 kHz), states h and c [1, 1, 128]; outputs the speech
// probability and the next h and c.
std::span<const unsigned char> voice_gate_model_bytes();

// Parses, checks and plans the model. Null, with a line on standard error,
// when it cannot be run.
std::shared_ptr<const OnnxModel> load_voice_gate_model(
    std::span<const unsigned char> bytes = voice_gate_model_bytes());

// The process's model, loaded on the first call (later callers wait for that
// load and share its result; a failed load is not retried). Null without a model.
std::shared_ptr<const OnnxModel> vad_model();

// Thread body that loads the model at start-up, before the first recording needs it.
void preload_voice_gate();

// The speech probability of one window: VAD_CONTEXT_SAMPLES of context then
// VAD_WINDOW_SAMPLES new samples at 16 kHz. Carries the model's recurrent state
// from window to window. None when the run failed.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual std::optional<float> speech_probability(std::span<const float> input) = 0;
};

// A SpeechModel running the shared ONNX model with a state of its own.
std::unique_ptr<SpeechModel> make_speech_model(std::shared_ptr<const OnnxModel> model);

// One gate per recording (and per microphone check); owned by one thread.
class Vad {
 public:
  // With the process's model; without one the gate passes everything.
  Vad();
  // With the given source of probabilities; null passes everything.
  explicit Vad(std::unique_ptr<SpeechModel> model);

  // The 48 kHz samples that pass, in the order they came.
  std::vector<float> process(std::span<const float> samples);

  // Opens the gate, appending the held-back pre-roll (oldest first) to `output`.
  void open_gate(std::vector<float>& output);

  bool has_model() const { return model_ != nullptr; }
  bool gate_open() const { return gate_open_; }
  // Windows with a speech probability of at least SPEECH_PROB_WINDOW.
  uint32_t speech_windows() const { return speech_windows_; }
  // Whether some window reached SPEECH_PROB_OPEN.
  bool speech_seen() const { return speech_seen_; }
  // Time since the last window at SPEECH_PROB_QUIET or above (or since the start).
  uint32_t quiet_ms() const { return quiet_ms_; }

 private:
  // The last PREROLL_SAMPLES samples held back while the gate is closed.
  class PreRoll {
   public:
    void push(float sample);
    void move_to(std::vector<float>& output);
    void clear() { size_ = 0; }

   private:
    std::vector<float> ring_ = std::vector<float>(PREROLL_SAMPLES);
    size_t start_ = 0;
    size_t size_ = 0;
  };

  void run_window(std::vector<float>& output);
  void drop_model(std::vector<float>& output);

  std::unique_ptr<SpeechModel> model_;
  // Context followed by the window being filled: the model's input as it is.
  std::array<float, VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES> input_{};
  size_t window_fill_ = 0;
  std::array<float, VAD_DECIMATION> decimator_{};
  size_t decimator_fill_ = 0;
  PreRoll pre_roll_;
  bool gate_open_ = true;
  uint32_t hangover_ms_ = 0;
  uint32_t quiet_ms_ = 0;
  uint32_t speech_windows_ = 0;
  bool speech_seen_ = false;
};

}  // namespace qb
