/*
 * Checks the chimes from their synthesis to the samples handed to a sound device. The clip tests
 * share one table of expected lengths and compare each clip's size, envelope and frequencies with
 * it and with CHIME_TONES. The output tests wrap a clip with a shared play position and call
 * fill_chime_output on buffers as a device callback would, one after another. They check that each
 * channel gets the same sample, that silence follows the clip, and how samples convert to
 * integers.
 */
#include "mic/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "tests/support/goertzel.h"

namespace qb {
namespace {

using test::tone_amplitude;

// The lengths are in samples at `rate`: the rise of each tone, the two tones, and the silence
// after them.
struct ClipCase {
  Chime chime;
  uint32_t rate;
  size_t rise, first, second, silence;
  long wait_ms;
};

// At 48000 the rise of 576 samples is 12 ms, the tones are 60 and 100 ms and the silence 20 ms.
// That makes 180 ms, and the wait of 260 ms is 80 ms longer; Cancel has a second tone of 120 ms,
// so 200 and 280. At 44100 the rise of 529.2 samples becomes 529.
const ClipCase kClipCases[] = {
    {Chime::Start, 48000, 576, 2880, 4800, 960, 260},
    {Chime::Stop, 48000, 576, 2880, 4800, 960, 260},
    {Chime::Cancel, 48000, 576, 2880, 5760, 960, 280},
    {Chime::Start, 44100, 529, 2646, 4410, 882, 260},
    {Chime::Cancel, 44100, 529, 2646, 5292, 882, 280},
};

TEST(ChimeClip, LengthsAndWaitAtCommonRates) {
  for (const ClipCase& c : kClipCases) {
    std::vector<float> clip = chime_clip(c.chime, c.rate);
    size_t total = c.first + c.second + c.silence;
    EXPECT_EQ(clip.size(), total) << c.rate;
    EXPECT_EQ(chime_wait(clip.size(), c.rate).count(), c.wait_ms) << c.rate;
  }
}

TEST(ChimeClip, EachToneRisesFromZeroAndFallsInAStraightLine) {
  for (const ClipCase& c : kClipCases) {
    std::vector<float> clip = chime_clip(c.chime, c.rate);
    ASSERT_EQ(clip.size(), c.first + c.second + c.silence);
    float a = CHIME_TONES[static_cast<size_t>(c.chime)].amplitude;
    // The second tone starts where the first ends and must again begin at zero, as a jump between
    // them would be heard as a click.
    for (auto [start, n] : {std::pair{size_t{0}, c.first}, std::pair{c.first, c.second}}) {
      EXPECT_EQ(clip[start], 0.0f);
      float peak = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        // The bound climbs from 0 to the amplitude over the rise, then falls in a line that would
        // reach 0 at sample n, one past the tone's end.
        double bound = i < c.rise ? double(a) * double(i) / double(c.rise)
                                  : double(a) * double(n - i) / double(n - c.rise);
        float magnitude = std::fabs(clip[start + i]);
        ASSERT_LE(magnitude, bound + 1e-6) << "sample " << i << " at " << c.rate;
        peak = std::max(peak, magnitude);
      }
      // The bound alone would also accept silence, so the tone must come close to its full
      // amplitude somewhere.
      EXPECT_GT(peak, 0.95f * a);
      // The last sample lies at most one step of the fall above zero; the small addition allows
      // for float rounding.
      EXPECT_LE(std::fabs(clip[start + n - 1]), a / float(n - c.rise) + 1e-7f);
    }
    EXPECT_TRUE(std::ranges::all_of(std::span(clip).last(c.silence), [](float s) { return s == 0.0f; }));
  }
}

TEST(ChimeClip, TonesHaveTheirFrequencies) {
  for (const ClipCase& c : kClipCases) {
    std::vector<float> clip = chime_clip(c.chime, c.rate);
    const ChimeTones& tones = CHIME_TONES[static_cast<size_t>(c.chime)];
    std::span<const float> first(clip.data(), c.first);
    std::span<const float> second(clip.data() + c.first, c.second);
    float f1 = tones.first.frequency, f2 = tones.second.frequency;
    // The envelope is a triangle, so a tone's amplitude comes out near half the peak.
    EXPECT_GT(tone_amplitude(first, f1, c.rate), 0.4 * tones.amplitude);
    EXPECT_GT(tone_amplitude(second, f2, c.rate), 0.4 * tones.amplitude);
    // Each part must hold almost nothing of the other's frequency, which shows that the tones
    // follow each other and are not mixed.
    EXPECT_LT(tone_amplitude(first, f2, c.rate), 0.05 * tones.amplitude);
    EXPECT_LT(tone_amplitude(second, f1, c.rate), 0.05 * tones.amplitude);
  }
}

// The position is shared and starts at 0, so a test can read how far the output has played after
// each fill.
ChimeOutput output_of(std::vector<float> clip, uint16_t channels) {
  return {std::make_shared<const std::vector<float>>(std::move(clip)),
          std::make_shared<std::atomic<size_t>>(0), channels};
}

TEST(FillChimeOutput, EveryChannelCarriesTheClipThenSilence) {
  std::vector<float> clip = chime_clip(Chime::Start, 48000);
  ChimeOutput output = output_of(clip, 2);
  std::vector<float> played;
  // Room for 441 frames of two channels. The clip of 8640 frames is no multiple of 441, so its end
  // falls inside a buffer and the change to silence is tested there.
  std::vector<float> buffer(2 * 441);
  while (played.size() < clip.size() + 1000) {
    fill_chime_output(output, std::span(buffer));
    for (size_t i = 0; i < buffer.size(); i += 2) {
      ASSERT_EQ(buffer[i], buffer[i + 1]);
      played.push_back(buffer[i]);
    }
  }
  // The position counts frames, not samples, and keeps moving after the clip has ended.
  EXPECT_EQ(output.position->load(), played.size());
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), played.begin()));
  EXPECT_TRUE(std::ranges::all_of(std::span(played).subspan(clip.size()), [](float s) { return s == 0; }));
}

// Seven samples for three channels are two full frames and a run of one, which still takes the
// next clip sample and moves the position by a whole frame, to 3.
TEST(FillChimeOutput, AShorterLastRunIsOneFrame) {
  ChimeOutput output = output_of({0.25f, 0.5f, 0.75f}, 3);
  std::vector<float> buffer(7, -1.0f);
  fill_chime_output(output, std::span(buffer));
  EXPECT_EQ(buffer, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0.75f}));
  EXPECT_EQ(output.position->load(), 3u);
}

// Samples are scaled by 2^31 for 32 bits and by 32767 for 16 bits, then truncated towards zero:
// -0.75 * 32767 = -24575.25 gives -24575. Hence -1.0 gives -32767, and only a sample beyond it,
// such as -2.0, saturates at -32768. NaN becomes 0.
TEST(FillChimeOutput, ConvertsToIntegerFormats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float sample;
    int32_t i32;
    int16_t i16;
  } cases[] = {
      {0.0f, 0, 0},
      {0.5f, 1073741824, 16383},  // 16383.5 truncated
      {-0.5f, -1073741824, -16383},
      {-0.75f, -1610612736, -24575},
      {1.0f, 2147483647, 32767},  // 2^31 saturates
      {-1.0f, -2147483647 - 1, -32767},
      {2.0f, 2147483647, 32767},
      {-2.0f, -2147483647 - 1, -32768},
      {1e-10f, 0, 0},
      {nan, 0, 0},
  };
  std::vector<float> clip;
  for (const Case& c : cases) clip.push_back(c.sample);
  // Each format needs an output of its own, since a fill moves the position past the clip and a
  // second one would get only silence.
  ChimeOutput to_i32 = output_of(clip, 1), to_i16 = output_of(clip, 1);
  // One element more than the clip, prefilled with 7, shows that the rest of the buffer is
  // overwritten with zero and not left as it was.
  std::vector<int32_t> i32(clip.size() + 1, 7);
  std::vector<int16_t> i16(clip.size() + 1, 7);
  fill_chime_output(to_i32, std::span(i32));
  fill_chime_output(to_i16, std::span(i16));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(i32[i], cases[i].i32) << cases[i].sample;
    EXPECT_EQ(i16[i], cases[i].i16) << cases[i].sample;
  }
  EXPECT_EQ(i32.back(), 0);  // past the clip
  EXPECT_EQ(i16.back(), 0);
}

}  // namespace
}  // namespace qb
