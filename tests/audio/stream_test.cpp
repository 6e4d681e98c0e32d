/*
 * Checks the steps between raw capture and the verdict on a recording: resampling to 48 kHz,
 * metering the level and summing up the statistics. The resampler interpolates between
 * neighbouring samples and keeps its position across calls, so push may have to hold back a sample
 * until the next one arrives, and finish must come last to release it. The statistics tests
 * combine a level meter with a voice gate driven by a model of constant probability, which makes
 * the number of speech windows exact.
 */
#include "audio/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace qb {
namespace {

// Two sines of unrelated frequency, so that a skipped or repeated sample changes the result. The
// sum stays within 0.75 of zero.
std::vector<float> signal(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto t = static_cast<float>(i);
    out[i] = 0.5f * std::sin(t * 0.05f) + 0.25f * std::sin(t * 0.31f + 1.0f);
  }
  return out;
}

// Goes through the piece sizes in turn until the input is used up. The list must not be empty, and
// its sizes must not all be zero, or the loop would never end.
std::vector<float> resample_in_pieces(uint32_t rate, const std::vector<float>& input,
                                      const std::vector<size_t>& pieces) {
  Resampler resampler(rate);
  std::vector<float> output;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    // Cuts the last piece to what is left of the input.
    const size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
    resampler.push(std::span(input).subspan(at, n), output);
    at += n;
  }
  resampler.finish(output);
  return output;
}

TEST(Resampler, At48kHzPassesSamplesThroughAndFinishAddsNothing) {
  const auto input = signal(1000);
  Resampler resampler(48000);
  std::vector<float> output;
  resampler.push(std::span(input).first(3), output);
  // Three samples come back at once, so at this rate nothing is held. The later push appends to
  // the same vector.
  EXPECT_EQ(output, std::vector<float>(input.begin(), input.begin() + 3));
  resampler.push(std::span(input).subspan(3), output);
  resampler.finish(output);
  EXPECT_EQ(output, input);
}

TEST(Resampler, At44100HzKeepsOneInputSample) {
  const auto input = signal(441);
  Resampler resampler(44100);
  std::vector<float> output;
  resampler.push(input, output);
  // Output k lies at input position k * 0.91875 and needs a neighbour on its right. k = 478 lies
  // at 439.16, between the last two samples, but 479 lies at 440.08, past the last one, and so
  // waits for finish.
  EXPECT_EQ(output.size(), 479u);
  EXPECT_EQ(output.front(), input.front());
  resampler.finish(output);  // the kept sample
  ASSERT_EQ(output.size(), 480u);
  EXPECT_EQ(output.back(), input.back());
}

TEST(Resampler, At16kHzEachInputSampleGivesThreeOutputSamples) {
  // On a ramp of step 3, linear interpolation at thirds gives 0, 1, 2, 3 ...
  std::vector<float> ramp(100);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 3.0f * static_cast<float>(i);
  Resampler resampler(16000);
  std::vector<float> output;
  resampler.push(ramp, output);
  // The last of the 100 samples has no right neighbour yet, so 99 intervals give 297 samples.
  ASSERT_EQ(output.size(), 3 * (ramp.size() - 1));
  for (size_t k = 0; k < output.size(); ++k)
    EXPECT_NEAR(output[k], static_cast<float>(k), 1e-4) << k;
}

TEST(Resampler, InterpolatesBetweenNeighbours) {
  Resampler resampler(24000);  // step 0.5
  std::vector<float> output;
  const std::vector<float> input = {0.0f, 1.0f, -1.0f};
  resampler.push(input, output);
  // The positions 0, 0.5, 1 and 1.5 give 0, 0.5, 1 and the midpoint of 1 and -1, which is 0.
  // Halves are exact in binary, so plain equality works.
  EXPECT_EQ(output, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f}));
  resampler.finish(output);
  EXPECT_EQ(output.back(), -1.0f);
}

TEST(Resampler, PiecesOfAnySizeGiveTheSameSamples) {
  const auto input = signal(48000);
  const std::vector<std::vector<size_t>> patterns = {{1}, {7}, {441}, {1024}, {3, 500, 1, 96, 17}};
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    const auto whole = resample_in_pieces(rate, input, {input.size()});
    const double expected = static_cast<double>(input.size()) * 48000.0 / rate;
    // The ends may differ by the outputs of one input sample, plus one: at 8000 Hz that is 7 out
    // of 288,000.
    EXPECT_NEAR(static_cast<double>(whole.size()), expected, 48000.0 / rate + 1) << rate;
    for (const auto& pattern : patterns) {
      const auto pieces = resample_in_pieces(rate, input, pattern);
      // Exact equality, since cutting the input into pieces must not alter even the rounding.
      // Comparing inside EXPECT_TRUE keeps the long vectors out of a failure message.
      EXPECT_TRUE(pieces == whole) << rate << " Hz in pieces of " << pattern.front();
    }
  }
}

TEST(LevelMeter, CountsSamplesAndKeepsThePeakMagnitude) {
  LevelMeter meter;
  meter.update(std::vector<float>{0.1f, -0.7f, 0.3f});
  meter.update(std::vector<float>{});
  // The empty update before this changes neither figure. A peak above 1.0 is kept as it is and not
  // clipped to full scale.
  meter.update(std::vector<float>{0.5f, 1.5f});
  EXPECT_EQ(meter.samples, 5u);
  EXPECT_EQ(meter.peak, 1.5f);
  meter.update(std::vector<float>{-2.0f});
  EXPECT_EQ(meter.peak, 2.0f);
}

// A voice-activity model that hears speech in every window, or in none.
class ConstantModel : public SpeechModel {
 public:
  explicit ConstantModel(float probability) : probability_(probability) {}
  // Ignores the samples, so the count of speech windows depends only on how much audio the gate is
  // given.
  std::optional<float> speech_probability(std::span<const float>) override { return probability_; }

 private:
  float probability_;
};

// A gate that has run `windows` model windows at the given speech probability.
Vad gate_after(size_t windows, std::optional<float> probability) {
  // Without a probability the gate gets a null model, which stands for a model that is not
  // available.
  Vad gate(probability ? std::make_unique<ConstantModel>(*probability) : nullptr);
  // The gate reduces the rate by VAD_DECIMATION before it fills a window, so one window takes that
  // many times more input samples. Zero windows pass an empty vector.
  gate.process(std::vector<float>(windows * VAD_WINDOW_SAMPLES * VAD_DECIMATION, 0.1f));
  return gate;
}

TEST(RecordingStats, SilentWhenSamplesWereSeenAndAllBelowThePeak) {
  // The gate has a model but has run no window, so the level meter alone decides these cases.
  const Vad gate = gate_after(0, 0.9f);
  const struct {
    std::vector<float> samples;
    bool silent;
  } cases[] = {
      {{}, false},  // no samples at all
      {std::vector<float>(4800, 0.0f), true},
      {{0.0000009f, -0.0000005f}, true},
      {{0.0f, -0.000001f}, false},
  };
  for (const auto& c : cases) {
    LevelMeter meter;
    meter.update(c.samples);
    // The limit is a magnitude of 0.000001 and is itself not silent: 0.0000009 is silent,
    // -0.000001 is not. Without any samples the peak is also zero, yet the recording does not
    // count as silent.
    EXPECT_EQ(recording_stats(meter, gate, 0.0f).silent, c.silent) << c.samples.size();
  }
}

TEST(RecordingStats, EnoughSpeechNeedsTheModelAndTenSpeechWindows) {
  const LevelMeter meter;
  // Ten windows are just enough and nine are not. Fifty at 0.6 still fail, so the probability
  // needed for a window to count as speech lies above 0.6 and no higher than 0.9.
  EXPECT_TRUE(recording_stats(meter, gate_after(10, 0.9f), 0.0f).enough_speech);
  EXPECT_FALSE(recording_stats(meter, gate_after(9, 0.9f), 0.0f).enough_speech);
  EXPECT_FALSE(recording_stats(meter, gate_after(50, 0.6f), 0.0f).enough_speech);  // not speech enough
  EXPECT_FALSE(recording_stats(meter, gate_after(50, std::nullopt), 0.0f).enough_speech);  // no model
  EXPECT_EQ(recording_stats(meter, gate_after(0, std::nullopt), 7.5f).gain, 7.5f);
}

}  // namespace
}  // namespace qb
