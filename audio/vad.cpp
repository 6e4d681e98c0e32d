/*
 * Thins 48 kHz samples to 16 kHz windows, has a recurrent model score each window, and passes or
 * holds back the full-rate samples by that score. process() routes a sample by the gate's present
 * state first and adds it to the window second. A full window goes to run_window(), which may
 * close the gate, or open it and so flush the pre-roll into the same output. The gate starts open,
 * and losing the model leaves it open for good. Gates share the loaded model, but each has its own
 * recurrent state, window and counters.
 */
#include "audio/vad.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/immortal.h"
#include "base/log.h"

namespace qb {
namespace {

constexpr size_t kStateSize = 128;

const std::vector<TensorShape>& model_input_shapes() {
  static const std::vector<TensorShape>& shapes =
      make_immortal<std::vector<TensorShape>>(std::vector<TensorShape>{
          {1, static_cast<int64_t>(VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES)},
          {1, 1, static_cast<int64_t>(kStateSize)},
          {1, 1, static_cast<int64_t>(kStateSize)}});
  return shapes;
}

// Whether the outputs are a probability row and the next two states.
bool has_gate_outputs(const OnnxModel& model) {
  // The state sizes must match exactly, because speech_probability() hands the session fixed
  // buffers of kStateSize floats for them.
  return model.output_count() == 3 && element_count(model.output_shape(1)) == kStateSize &&
         element_count(model.output_shape(2)) == kStateSize;
}

class OnnxSpeechModel final : public SpeechModel {
 public:
  explicit OnnxSpeechModel(std::shared_ptr<const OnnxModel> model)
      : probabilities_(element_count(model->output_shape(0))), session_(std::move(model)) {}

  std::optional<float> speech_probability(std::span<const float> input) override {
    const std::span<const float> inputs[] = {input, h_, c_};
    const std::span<float> outputs[] = {probabilities_, next_h_, next_c_};
    // The run's error text is not needed: the gate's own line reports a failed window.
    if (!session_.run(inputs, outputs) || probabilities_.empty()) return std::nullopt;
    // The run writes to separate buffers, so it does not overwrite the states it reads, and a
    // failed run leaves the old states in place.
    h_ = next_h_;
    c_ = next_c_;
    return probabilities_.front();
  }

 private:
  // Must stay declared before session_: members are initialised in this order, and the size is
  // read from the model before the pointer is moved into the session.
  std::vector<float> probabilities_;
  std::array<float, kStateSize> h_{}, c_{}, next_h_{}, next_c_{};
  OnnxSession session_;
};

// Stops at the maximum instead of wrapping; a quiet time that wrapped to 0 would read as speech
// just heard.
uint32_t saturating_add(uint32_t value, uint32_t step) {
  return value > std::numeric_limits<uint32_t>::max() - step ? std::numeric_limits<uint32_t>::max()
                                                             : value + step;
}

}  // namespace

std::shared_ptr<const OnnxModel> load_voice_gate_model(std::span<const unsigned char> bytes) {
  auto model = OnnxModel::load(bytes, model_input_shapes());
  if (model && !has_gate_outputs(**model)) {
    // Turning the wrong shape into a failure sends it through the same error path as a failed
    // load.
    model = fail("outputs are not a probability and two states of 128 values");
  }
  if (!model) {
    log_error("voice gate off, model did not load", model.error());
    return nullptr;
  }
  return *model;
}

// Never destroyed: a recording may still be gated while the process ends.
std::shared_ptr<const OnnxModel> vad_model() {
  static const std::shared_ptr<const OnnxModel>& model =
      make_immortal<std::shared_ptr<const OnnxModel>>(load_voice_gate_model());
  return model;
}

void preload_voice_gate() { vad_model(); }

std::unique_ptr<SpeechModel> make_speech_model(std::shared_ptr<const OnnxModel> model) {
  if (!model) return nullptr;
  return std::make_unique<OnnxSpeechModel>(std::move(model));
}

Vad::Vad() : Vad(make_speech_model(vad_model())) {}

Vad::Vad(std::unique_ptr<SpeechModel> model) : model_(std::move(model)) {}

std::vector<float> Vad::process(std::span<const float> samples) {
  if (!model_) return {samples.begin(), samples.end()};
  std::vector<float> output;
  output.reserve(samples.size());
  for (float x : samples) {
    // Stored before its window is judged, so a window that opens a closed gate finds its own
    // samples, the last included, in the pre-roll.
    if (gate_open_)
      output.push_back(x);
    else
      pre_roll_.push(x);
    // After a failed run earlier in this call the gate is open and stays so.
    if (!model_) continue;
    // Partly filled groups and windows carry over between calls, so chunk sizes do not matter. One
    // window takes 3 × 512 = 1536 input samples.
    decimator_[decimator_fill_++] = x;
    if (decimator_fill_ < VAD_DECIMATION) continue;
    decimator_fill_ = 0;
    input_[VAD_CONTEXT_SAMPLES + window_fill_++] = (decimator_[0] + decimator_[1] + decimator_[2]) / 3.0f;
    if (window_fill_ < VAD_WINDOW_SAMPLES) continue;
    window_fill_ = 0;
    run_window(output);
  }
  return output;
}

void Vad::run_window(std::vector<float>& output) {
  const std::optional<float> result = model_->speech_probability(input_);
  // A NaN would fail each comparison below and pass for quiet, so a non-finite result counts as a
  // failed run.
  if (!result || !std::isfinite(*result)) return drop_model(output);
  const float p = *result;
  // The window's last samples are the next window's context.
  std::copy(input_.end() - VAD_CONTEXT_SAMPLES, input_.end(), input_.begin());

  if (p >= SPEECH_PROB_WINDOW) speech_windows_ = saturating_add(speech_windows_, 1);
  quiet_ms_ = p >= SPEECH_PROB_QUIET ? 0 : saturating_add(quiet_ms_, VAD_WINDOW_MS);
  if (p >= SPEECH_PROB_OPEN) {
    speech_seen_ = true;
    open_gate(output);
  } else if (gate_open_ && (p < SPEECH_PROB_QUIET || hangover_ms_ > 0)) {
    // Closing starts counting only below 0.35; once begun, windows from 0.35 up to 0.5 keep the
    // count running, and one of 0.5 or more resets it. In 32 ms steps the gate closes at the 63rd
    // window, since 62 give 1984 ms and 63 give 2016 ms.
    hangover_ms_ += VAD_WINDOW_MS;
    if (hangover_ms_ >= GATE_HANGOVER_MS) {
      gate_open_ = false;
      pre_roll_.clear();
      hangover_ms_ = 0;
    }
  }
}

void Vad::drop_model(std::vector<float>& output) {
  log_line("[quorbell] voice gate window failed; recording everything");
  model_.reset();
  open_gate(output);
}

void Vad::open_gate(std::vector<float>& output) {
  // An open gate has nothing held back, but the hang-over restarts either way.
  if (!gate_open_) {
    pre_roll_.move_to(output);
    gate_open_ = true;
  }
  hangover_ms_ = 0;
}

void Vad::PreRoll::push(float sample) {
  if (size_ < ring_.size()) {
    ring_[(start_ + size_++) % ring_.size()] = sample;
  } else {
    // When full, the oldest sample is overwritten and the next oldest becomes the start.
    ring_[start_] = sample;
    start_ = (start_ + 1) % ring_.size();
  }
}

void Vad::PreRoll::move_to(std::vector<float>& output) {
  // Oldest first means up to two pieces: with start_ 23000 and a full ring of 24000, 1000 samples
  // come from the end, then 23000 from the front.
  const size_t first = std::min(size_, ring_.size() - start_);
  output.insert(output.end(), ring_.begin() + static_cast<ptrdiff_t>(start_),
                ring_.begin() + static_cast<ptrdiff_t>(start_ + first));
  output.insert(output.end(), ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(size_ - first));
  start_ = 0;
  size_ = 0;
}

}  // namespace qb
