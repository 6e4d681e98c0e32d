// Chimes played for real on the session's PulseAudio speaker and recorded from its monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mic/sound.h"
#include "tests/support/goertzel.h"
#include "tests/support/monitor_recording.h"
#include "tests/support/pulse_pipe.h"

namespace qb {
namespace {

using qb::testing::kMonitorRate;
using qb::testing::MonitorRecording;
using qb::testing::run_command;
using qb::test::tone_amplitude;

// Each playing test starts the monitor recording before the chime, so the onset is inside it, and
// hands the stopped recording to expect_chime. That function finds the audible stretch by this
// threshold, checks its length, cuts it into the two tones and measures both frequencies in each
// part. The tests share one PulseAudio server and change its default sink and its modules, so
// their order matters: one puts the default back, and the last leaves no speaker.
constexpr float kHeard = 0.005f;  // well above the recording's noise, well below the tones

// Checks that the recording holds the chime's two tones in order, with its length.
void expect_chime(const std::vector<float>& recording, Chime chime) {
  auto loud = [](float s) { return std::fabs(s) > kHeard; };
  auto first = std::find_if(recording.begin(), recording.end(), loud);
  ASSERT_NE(first, recording.end()) << "nothing was heard in " << recording.size() << " samples";
  // The base of a reverse iterator points one past the element found, so last - first counts the
  // final loud sample too.
  auto last = std::find_if(recording.rbegin(), recording.rend(), loud).base();
  double heard_seconds = double(last - first) / kMonitorRate;
  const ChimeTones& tones = CHIME_TONES[static_cast<size_t>(chime)];
  double length = tones.first.seconds + tones.second.seconds;
  // The tones fade out in a straight line, so the last few milliseconds are too quiet to count.
  EXPECT_GT(heard_seconds, length - 0.015);
  EXPECT_LT(heard_seconds, length + 0.005);

  // The tones are cut from the first loud sample, not from the start of the recording, which
  // begins with silence of unknown length.
  size_t start = size_t(first - recording.begin());
  size_t n1 = size_t(tones.first.seconds * kMonitorRate);
  size_t n2 = size_t(tones.second.seconds * kMonitorRate);
  // The spans below read this many samples without a check of their own, so a recording that ends
  // too early has to stop here.
  ASSERT_GE(recording.size(), start + n1 + n2);
  std::span<const float> one(recording.data() + start, n1);
  std::span<const float> two(recording.data() + start + n1, n2);
  float f1 = tones.first.frequency, f2 = tones.second.frequency;
  double a = tones.amplitude;
  // Each part must contain its own tone and hardly any of the other, so swapped or overlapping
  // tones fail. The lower bound is well under the full amplitude because the fade reduces the
  // average over the part.
  EXPECT_GT(tone_amplitude(one, f1, kMonitorRate), 0.35 * a);
  EXPECT_LT(tone_amplitude(one, f2, kMonitorRate), 0.1 * a);
  EXPECT_GT(tone_amplitude(two, f2, kMonitorRate), 0.35 * a);
  EXPECT_LT(tone_amplitude(two, f1, kMonitorRate), 0.1 * a);
}

// "played", or the failure text.
std::string result_of(const Outcome& played) { return played ? "played" : played.error(); }

// A gtest ASSERT cannot be used in a function that returns a value, so a host that does not open
// throws, which fails the calling test.
std::unique_ptr<audio::Host> pulse_host() {
  auto host = audio::open_host(audio::HostKind::PulseAudio);
  if (!host) throw std::runtime_error(host.error());
  return std::move(*host);
}

TEST(ChimeOnTheSpeaker, TheDefaultOutputPlaysBothTonesInOrder) {
  MonitorRecording recording;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(result_of(play_chime(Chime::Start)), "played");  // ALSA "default", served by PulseAudio
  // Playing through ALSA must also leave stderr empty, so a line printed by the library fails the
  // test even if the sound was heard.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expect_chime(recording.stop(), Chime::Start);
}

TEST(ChimeOnTheSpeaker, ThePulseAudioHostPlaysOnTheDefaultSink) {
  auto host = pulse_host();
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name(), "virt_speaker");
  auto config = host->default_output_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->format, audio::SampleFormat::I16);  // the null sink's s16le, two channels
  EXPECT_EQ(config->channels, 2);

  MonitorRecording recording;
  EXPECT_EQ(result_of(play_chime_on(*host, Chime::Cancel)), "played");
  expect_chime(recording.stop(), Chime::Cancel);
}

// The refusal must come when the stream is built, with the format named in the error. The callback
// is empty because no stream is expected to start.
TEST(ChimeOnTheSpeaker, OutputStreamsPlayOnlyF32I32AndI16) {
  for (audio::HostKind kind : {audio::HostKind::Alsa, audio::HostKind::PulseAudio}) {
    auto host = audio::open_host(kind);
    ASSERT_TRUE(host) << host.error();
    auto device = (*host)->default_output_device();
    ASSERT_TRUE(device);
    for (audio::SampleFormat format : {audio::SampleFormat::U16, audio::SampleFormat::I24}) {
      auto stream = (*host)->build_output_stream(*device, {1, 48000, std::nullopt}, format,
                                                 [](const audio::OutputBuffer&) {}, {});
      ASSERT_FALSE(stream);
      EXPECT_NE(stream.error().find("does not play " + std::string(audio::format_name(format))),
                std::string::npos)
          << stream.error();
    }
  }
}

TEST(ChimeOnTheSpeaker, ADefaultFormatNoOutputPlaysIsRefused) {
  std::string module = run_command(
      "pactl load-module module-null-sink sink_name=u8_speaker format=u8 && "
      "pactl set-default-sink u8_speaker");
  // pactl prints the index of a module it has loaded, so empty output means that the sink was not
  // created.
  ASSERT_FALSE(module.empty());
  auto host = pulse_host();
  EXPECT_EQ(result_of(play_chime_on(*host, Chime::Start)), "speaker format U8");
  // The check above is an EXPECT, which does not leave the test, so the default sink is put back
  // even when it fails.
  run_command("pactl set-default-sink virt_speaker");
}

// Last: it takes every speaker away.
TEST(ChimeOnTheSpeaker, WithoutSpeakersTheChimeFailsWithALine) {
  // Unloading by module name removes every null sink at once, including the one added by the test
  // before.
  run_command("pactl unload-module module-null-sink");
  auto host = pulse_host();
  EXPECT_EQ(result_of(play_chime_on(*host, Chime::Start)), "no speakers");

  ::testing::internal::CaptureStderr();
  // Called directly on this thread, so everything it prints is complete before the captured text
  // is read.
  chime_thread(Chime::Stop);
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[quorbell] chime: ", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

}  // namespace
}  // namespace qb
