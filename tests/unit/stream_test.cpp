/*
 * Checks how audio samples are brought to 48 kHz, how a recording's level is measured, and how
 * that measurement becomes a verdict. The resampler tests push input, whole or in pieces, into one
 * output vector that grows with each call, then call finish once to release what was held back.
 * The meter tests feed blocks into a running count and peak, and the last test passes such meters
 * to recording_stats around its limits.
 */
#include "core/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace qb {
namespace {

// Two sines of unrelated pitch, within ±0.75; the same n gives the same samples, so runs can be
// compared exactly.
std::vector<float> signal(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto t = static_cast<float>(i);
    out[i] = 0.5f * std::sin(t * 0.05f) + 0.25f * std::sin(t * 0.31f + 1.0f);
  }
  return out;
}

// Cycles through the piece sizes until the input is used up, cutting the last piece to fit. The
// list must not be empty and needs a size above zero, or the loop would never end.
std::vector<float> resample_in_pieces(uint32_t rate, const std::vector<float>& input,
                                      const std::vector<size_t>& pieces) {
  Resampler resampler(rate);
  std::vector<float> output;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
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
  // At this rate no sample waits for a successor: three in, three out at once.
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
  // The step is 44100 / 48000 = 0.91875 input samples, so outputs 0 to 478 fall before the last
  // input at 440 (478 × 0.91875 = 439.16).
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
  // 100 samples have 99 gaps of three outputs each, 297 in all; the last sample is held until
  // finish.
  ASSERT_EQ(output.size(), 3 * (ramp.size() - 1));
  for (size_t k = 0; k < output.size(); ++k)
    EXPECT_NEAR(output[k], static_cast<float>(k), 1e-4) << k;
}

TEST(Resampler, InterpolatesBetweenNeighbours) {
  Resampler resampler(24000);  // step 0.5
  std::vector<float> output;
  const std::vector<float> input = {0.0f, 1.0f, -1.0f};
  resampler.push(input, output);
  // Positions 0, 0.5, 1 and 1.5; the last is halfway between 1 and -1, hence 0.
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
    // The tolerance is one input sample's worth of output plus one: 288000 ± 7 at 8000 Hz.
    EXPECT_NEAR(static_cast<double>(whole.size()), expected, 48000.0 / rate + 1) << rate;
    for (const auto& pattern : patterns) {
      const auto pieces = resample_in_pieces(rate, input, pattern);
      // Exact equality: position and neighbouring sample must carry over between pushes without
      // any rounding difference.
      EXPECT_TRUE(pieces == whole) << rate << " Hz in pieces of " << pattern.front();
    }
  }
}

TEST(LevelMeter, CountsSamplesAndKeepsThePeakMagnitude) {
  LevelMeter meter;
  meter.update(std::vector<float>{0.1f, -0.7f, 0.3f});
  // An empty block changes neither count nor peak.
  meter.update(std::vector<float>{});
  meter.update(std::vector<float>{0.5f, 1.5f});
  EXPECT_EQ(meter.samples, 5u);
  // The peak is not clipped to 1.
  EXPECT_EQ(meter.peak, 1.5f);
  meter.update(std::vector<float>{-2.0f});
  EXPECT_EQ(meter.peak, 2.0f);
}

TEST(RecordingStats, SilenceAndSpeech) {
  LevelMeter unheard;
  LevelMeter zeros;
  zeros.update(std::vector<float>(4800, 0.0f));
  LevelMeter whisper;
  // Peak 0.0000009 still counts as silent, while 0.000001 below does not, which pins the limit
  // between them.
  whisper.update(std::vector<float>{0.0000009f, -0.0000005f});
  LevelMeter heard;
  heard.update(std::vector<float>{0.0f, -0.000001f});

  EXPECT_FALSE(recording_stats(unheard, true, 50, 0.0f).silent);  // no samples at all
  EXPECT_TRUE(recording_stats(zeros, true, 50, 0.0f).silent);
  EXPECT_TRUE(recording_stats(whisper, true, 50, 0.0f).silent);
  EXPECT_FALSE(recording_stats(heard, true, 50, 0.0f).silent);

  // Ten is the smallest count that is enough.
  EXPECT_TRUE(recording_stats(heard, true, 10, 0.0f).enough_speech);
  EXPECT_FALSE(recording_stats(heard, true, 9, 0.0f).enough_speech);
  EXPECT_FALSE(recording_stats(heard, false, 1000, 0.0f).enough_speech);  // no model
  EXPECT_EQ(recording_stats(heard, true, 0, 7.5f).gain, 7.5f);
}

}  // namespace
}  // namespace qb
