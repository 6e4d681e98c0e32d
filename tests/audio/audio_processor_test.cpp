/*
 * Checks the audio processor from outside with a synthetic voice at 48 kHz: how many samples come
 * back, how the analog input level moves, and what happens to the sound. The processor keeps state
 * between calls, holding back samples that do not fill a frame until a call with flush set to
 * true, so each case starts with a new one. Tests that judge the sound use signals several seconds
 * long and measure the last second, after the processing has had time to settle.
 */
#include "audio/audio_processor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qb {
namespace {

// A voiced-like test signal: a 300 Hz tone with a slow syllable envelope.
std::vector<float> voice(size_t n, float amplitude) {
  // The envelope swings between 0 and 1 at 2.5 Hz, so amplitude is the highest peak reached. Time
  // starts at 0 in each call, so separate calls do not join into one continuous wave; the tests
  // that do this look only at sample counts.
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 2.5 * t);
    out[i] = static_cast<float>(amplitude * envelope * std::sin(2.0 * M_PI * 300.0 * t));
  }
  return out;
}

// Needs at least one sample, since an empty span would divide zero by zero.
double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(AudioProcessor, ReturnsWholeFramesAndKeepsTheRest) {
  const std::vector<std::vector<size_t>> patterns = {
      {100}, {480}, {441, 441, 441}, {1, 2000, 7}, {1024}};
  for (const auto& pattern : patterns) {
    AudioProcessor processor;
    size_t given = 0;
    size_t returned = 0;
    for (int round = 0; round < 8; ++round) {
      for (size_t n : pattern) {
        given += n;
        const auto out = processor.process(voice(n, 0.1f), false);
        EXPECT_EQ(out.size() % PROCESS_FRAME_SAMPLES, 0u);
        returned += out.size();
        // The integer division rounds down to whole frames: after two pieces of 441, 882 samples
        // were given and 480 must be back, with 402 held for later.
        EXPECT_EQ(returned, given / PROCESS_FRAME_SAMPLES * PROCESS_FRAME_SAMPLES);
      }
    }
    // The flush hands over the remainder: eight pieces of 100 make 800 samples, 480 returned
    // before and 320 here.
    returned += processor.process({}, true).size();
    EXPECT_EQ(returned, given) << "pieces of " << pattern.front();
  }
}

TEST(AudioProcessor, FlushReturnsThePendingSamplesWithoutPadding) {
  AudioProcessor processor;
  EXPECT_TRUE(processor.process(voice(100, 0.1f), false).empty());
  EXPECT_EQ(processor.process({}, true).size(), 100u);  // one frame, 380 padding samples dropped
  EXPECT_EQ(processor.process(voice(960, 0.1f), true).size(), 960u);  // nothing to pad
  EXPECT_TRUE(processor.process({}, true).empty());
}

TEST(AudioProcessor, WithoutALevelNoneIsHeld) {
  AudioProcessor processor;
  processor.process(voice(48000, 0.1f), false);
  EXPECT_FALSE(processor.analog_level());
}

TEST(AudioProcessor, HeldLevelIsClampedTo0To255) {
  const struct {
    int given;
    // 383 would become 127 if it were merely cut to eight bits, and -5 would become 251, so these
    // rows tell clamping from wrapping.
    uint8_t held;
  } cases[] = {{-5, 0}, {0, 0}, {128, 128}, {255, 255}, {383, 255}};
  for (const auto& c : cases) {
    AudioProcessor processor;
    processor.set_analog_level(c.given);
    EXPECT_EQ(processor.analog_level(), c.held) << c.given;
  }
}

TEST(AudioProcessor, LevelFollowsTheEnginesRecommendation) {
  // Quiet speech asks for a higher input level, loud speech for a lower one.
  const struct {
    float amplitude;
    bool louder;
  } cases[] = {{0.02f, true}, {0.9f, false}};
  for (const auto& c : cases) {
    AudioProcessor processor;
    // Starting in the middle of the range leaves room to move either way.
    processor.set_analog_level(128);
    const auto input = voice(6 * 48000, c.amplitude);
    // Pieces of 100 ms; 4800 divides the six seconds evenly, so subspan never reaches past the
    // end.
    for (size_t at = 0; at < input.size(); at += 4800) {
      processor.process(std::span(input).subspan(at, 4800), false);
    }
    ASSERT_TRUE(processor.analog_level());
    const int level = *processor.analog_level();
    if (c.louder) {
      EXPECT_GT(level, 128) << c.amplitude;
    } else {
      EXPECT_LT(level, 128) << c.amplitude;
    }
  }
}

TEST(AudioProcessor, NeitherGainModeSilencesTheAudio) {
  for (bool level_held : {false, true}) {
    AudioProcessor processor;
    // Holding a level or not is what selects between the two gain modes.
    if (level_held) processor.set_analog_level(128);
    const auto input = voice(3 * 48000, 0.1f);
    const auto output = processor.process(input, true);
    ASSERT_EQ(output.size(), input.size());
    const auto last_second = std::span(output).last(48000);
    // Allows the level to drop to half, about 6 dB, so ordinary processing passes and muting does
    // not.
    EXPECT_GT(rms(last_second), 0.5 * rms(std::span(input).last(48000))) << level_held;
    // Looks at each frame by itself, because a short dropout would hardly change the figure for
    // the whole second.
    for (size_t f = 0; f + PROCESS_FRAME_SAMPLES <= last_second.size();
         f += PROCESS_FRAME_SAMPLES) {
      EXPECT_GT(rms(last_second.subspan(f, PROCESS_FRAME_SAMPLES)), 0.0)
          << level_held << " frame " << f;
    }
  }
}

TEST(AudioProcessor, RemovesADcOffset) {
  AudioProcessor processor;
  auto input = voice(3 * 48000, 0.1f);
  // The offset is twice the voice's peak, and its mean must shrink from 0.2 to below 0.01.
  for (float& x : input) x += 0.2f;
  const auto output = processor.process(input, true);
  const auto last_second = std::span(output).last(48000);
  double mean = 0.0;
  for (float x : last_second) mean += x;
  mean /= static_cast<double>(last_second.size());
  EXPECT_LT(std::fabs(mean), 0.01);
  EXPECT_GT(rms(last_second), 0.01);  // the voice stays
}

}  // namespace
}  // namespace qb
