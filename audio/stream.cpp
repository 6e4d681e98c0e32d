/*
 * Brings captured audio to the common sample rate by linear interpolation and sums up a
 * recording's loudness and speech. Input may arrive in chunks of any size, as the resampler keeps
 * its unread tail between pushes; finish comes after the last push.
 */
#include "audio/stream.h"

#include <algorithm>
#include <cmath>

namespace qb {

Resampler::Resampler(uint32_t rate) : rate_(rate) {}

void Resampler::push(std::span<const float> input, std::vector<float>& output) {
  if (rate_ == SAMPLE_RATE) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  buffer_.insert(buffer_.end(), input.begin(), input.end());
  // Interpolation needs a right-hand neighbour, so the last sample waits for the next push.
  for (size_t i = position(); i + 1 < buffer_.size(); i = position()) {
    // Computed from the running output count in whole numbers, so rounding does not build up; at
    // 16000 Hz, output 1 lies a third of the way between two samples.
    const uint64_t fraction = produced_ * rate_ % SAMPLE_RATE;
    const auto t = static_cast<float>(static_cast<double>(fraction) / SAMPLE_RATE);
    const float a = buffer_[i];
    output.push_back(a + (buffer_[i + 1] - a) * t);
    ++produced_;
  }
  // When the rate is above SAMPLE_RATE, the next position can lie beyond the buffer, hence the
  // limit.
  const size_t consumed = std::min(position(), buffer_.size());
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  consumed_ += consumed;
}

void Resampler::finish(std::vector<float>& output) {
  if (rate_ != SAMPLE_RATE && position() < buffer_.size()) output.push_back(buffer_[position()]);
  buffer_.clear();
}

void LevelMeter::update(std::span<const float> chunk) {
  for (float x : chunk) peak = std::max(peak, std::fabs(x));
  samples += chunk.size();
}

RecordingStats recording_stats(const LevelMeter& meter, const Vad& gate, float gain) {
  return RecordingStats{
      .silent = meter.samples > 0 && meter.peak < SILENCE_PEAK,
      .enough_speech = gate.has_model() && gate.speech_windows() >= MIN_SPEECH_WINDOWS,
      .gain = gain,
  };
}

}  // namespace qb
