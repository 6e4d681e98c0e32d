#pragma once
// The strength of one frequency in a run of samples (Goertzel's single-bin transform).
#include <cmath>
#include <numbers>
#include <span>

namespace qb::test {

// The amplitude of the sine at `frequency` Hz in `samples` at `rate` Hz: 1.0 for a
// full-scale sine that fills the whole run.
inline double tone_amplitude(std::span<const float> samples, double frequency, double rate) {
  if (samples.empty()) return 0.0;
  double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
  double previous = 0.0, before = 0.0;
  for (float sample : samples) {
    double current = sample + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  double power = previous * previous + before * before - coefficient * previous * before;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

}  // namespace qb::test
