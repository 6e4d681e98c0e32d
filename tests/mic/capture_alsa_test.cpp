// Microphone choice and capture on a machine with ALSA alone: a file-fed microphone from a
// private ALSA configuration, and a default device that leads nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "mic/capture.h"
#include "mic/microphones.h"
#include "tests/support/alsa_config.h"
#include "tests/support/pulse_pipe.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// One microphone serves the whole suite: made before the first test, deleted after the last.
class AlsaCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { microphone_ = new qb::testing::AlsaFileMicrophone(); }
  static void TearDownTestSuite() { delete microphone_; }
  static qb::testing::AlsaFileMicrophone* microphone_;
};
qb::testing::AlsaFileMicrophone* AlsaCapture::microphone_ = nullptr;

TEST_F(AlsaCapture, ListsTheAlsaDevicesWithTheDefaultFirst) {
  auto list = list_microphones();
  ASSERT_GE(list.size(), 2u);
  // The label is compared with itself, which leaves it out of the check: only the id and the
  // default mark count.
  EXPECT_EQ(list.front(), (MicListItem{"alsa:default", list.front().label, true}));
  auto file = std::find_if(list.begin(), list.end(),
                           [](const MicListItem& item) { return item.id == "alsa:filemic"; });
  ASSERT_NE(file, list.end());
  EXPECT_EQ(file->label, "File microphone");
  EXPECT_FALSE(file->is_default);
}

TEST_F(AlsaCapture, RecordsTheFileAsMonoFloats) {
  std::vector<float> samples(2400);
  // A ramp that repeats every 100 samples: -1.0 at 0, 0.0 at 50, 0.98 at 99. A lost, doubled or
  // rescaled sample would break the comparison below.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 50.0f - 1.0f;
  microphone_->feed(qb::testing::bytes_of(samples));

  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), "alsa:filemic");
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->device_name, "File microphone");
  EXPECT_EQ(capture->capture_rate, 48000u);
  EXPECT_FALSE(capture->manage_volume);
  std::vector<float> got;
  // Chunks may have any size, so the last one can run past the 2400 samples; resize() cuts the
  // surplus before comparing.
  while (got.size() < samples.size()) {
    auto chunk = chunks.recv_for(5s);
    ASSERT_TRUE(chunk.value);
    got.insert(got.end(), chunk.value->begin(), chunk.value->end());
  }
  got.resize(samples.size());
  EXPECT_EQ(got, samples);
}

TEST_F(AlsaCapture, ADefaultDeviceThatCannotOpenReportsItsSettingsError) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), std::nullopt);
  ASSERT_FALSE(capture);
  EXPECT_TRUE(capture.error().starts_with("Microphone settings: ")) << capture.error();
  // A wait of 0 s accepts no delay: the channel must already be closed when start_capture returns
  // its error.
  EXPECT_TRUE(chunks.recv_for(0s).closed);
}

}  // namespace
}  // namespace qb
