// Microphone choice and capture against the session's PulseAudio server (ALSA's default
// device leads there too): the list for the pages, a known signal through the virtual
// microphone, exact samples of every format, and the failure roads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "app/i18n.h"
#include "app/state.h"
#include "mic/capture.h"
#include "mic/microphones.h"
#include "tests/support/pulse_pipe.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::bytes_of;
using qb::testing::PipeSource;
using qb::testing::run_command;

// Receives chunks until `count` samples arrived; fails when the channel stays quiet.
std::vector<float> receive_samples(Receiver<AudioChunk>& chunks, size_t count) {
  std::vector<float> got;
  // Whole chunks are appended, so the result may be longer than `count`. The 5 seconds apply to
  // each chunk, not to the whole wait.
  while (got.size() < count) {
    auto chunk = chunks.recv_for(5s);
    if (!chunk.value) {
      ADD_FAILURE() << "only " << got.size() << " of " << count << " samples arrived";
      break;
    }
    got.insert(got.end(), chunk.value->begin(), chunk.value->end());
  }
  return got;
}

// True once the channel has closed, after taking what was still queued.
bool closes(Receiver<AudioChunk>& chunks) {
  for (;;) {
    auto chunk = chunks.recv_for(5s);
    if (chunk.closed) return true;
    // Neither closed nor a value means that 5 seconds passed in silence: the channel is still
    // open, so the answer is no.
    if (!chunk.value) return false;
  }
}

std::optional<MicListItem> item_with_id(const std::vector<MicListItem>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const MicListItem& i) { return i.id == id; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

TEST(ListMicrophones, OffersTheVirtualMicrophoneFirstAndNoMonitors) {
  // A second source beside the virtual microphone, so that the list has an entry that must not be
  // marked as the default.
  PipeSource pipe("listed", "s16le", 16000, 1);
  auto list = list_microphones();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().id, "pulseaudio:virt_mic");
  EXPECT_TRUE(list.front().is_default);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& i) { return i.is_default; }), 1);
  for (const MicListItem& item : list) {
    EXPECT_FALSE(item.id.ends_with(".monitor")) << item.id;
    EXPECT_FALSE(item.label.starts_with("Monitor of ")) << item.label;
  }
  auto pipe_item = item_with_id(list, "pulseaudio:listed");
  ASSERT_TRUE(pipe_item);
  EXPECT_FALSE(pipe_item->is_default);
  EXPECT_NE(pipe_item->label.find("FIFO"), std::string::npos) << pipe_item->label;
}

// A 0.6 s 440 Hz tone at half scale, played into the virtual microphone.
class Tone {
 public:
  Tone() {
    path_ = std::string(std::getenv("QB_SESSION_DIR")) + "/tone.wav";
    run_command("sox -n -r 48000 -c 1 -b 16 " + path_ + " synth 0.6 sine 440 vol 0.5");
  }
  // The "&" lets the shell return while the tone is still playing, so the test can read the
  // capture meanwhile.
  void play() const { run_command("paplay -d virt_mic_sink " + path_ + " &"); }

 private:
  std::string path_;
};

// The tone's peak and frequency, measured over 0.25 s once it has begun.
void expect_tone(Receiver<AudioChunk>& chunks, uint32_t rate) {
  std::vector<float> window;
  // An overall limit is needed besides the one for each chunk: a microphone that delivers silence
  // keeps sending chunks and would never run into the 5 seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (window.size() < rate / 4 && std::chrono::steady_clock::now() < deadline) {
    auto chunk = chunks.recv_for(5s);
    ASSERT_TRUE(chunk.value) << "the capture stopped delivering";
    for (float sample : *chunk.value) {
      // The window opens at the first sample beyond 0.25, half of the tone's peak, which skips the
      // silence before it; from then on each sample is taken, small ones too.
      if (!window.empty() || std::fabs(sample) > 0.25f) window.push_back(sample);
    }
  }
  ASSERT_GE(window.size(), rate / 4) << "the tone never arrived";
  // At 48000 Hz this keeps 12000 samples, 0.25 s, which fits well inside the tone of 0.6 s.
  window.resize(rate / 4);
  float peak = 0;
  size_t crossings = 0;
  for (size_t i = 0; i < window.size(); ++i) {
    peak = std::max(peak, std::fabs(window[i]));
    if (i > 0 && (window[i - 1] < 0) != (window[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, 0.5f, 0.05f);
  // Each cycle changes sign twice, and the window is a quarter of a second: 440 Hz gives about 220
  // changes, and 220 / 2 * 4 = 440. One change more or less moves the result by 2, so the
  // tolerance allows six.
  EXPECT_NEAR(static_cast<double>(crossings) / 2.0 * 4.0, 440.0, 12.0);  // cycles per second
}

TEST(Capture, AToneThroughTheVirtualMicrophoneArrivesAsMonoFloats) {
  Tone tone;
  struct Case {
    std::optional<std::string> id;
    // True for the default device and for the exact id, false for the id with the other spelling,
    // though that one opens and delivers the same tone.
    bool manage_volume;
  };
  // The default device (ALSA "default", which leads to PulseAudio), the same source by its
  // own id, and by an id whose host is spelled differently.
  for (const Case& c : {Case{std::nullopt, true}, Case{"pulseaudio:virt_mic", true},
                        Case{"PulseAudio:virt_mic", false}}) {
    SCOPED_TRACE(c.id.value_or("(default)"));
    auto [audio, chunks] = make_channel<AudioChunk>();
    auto capture = start_capture(std::move(audio), c.id);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->capture_rate, 48000u);
    EXPECT_EQ(capture->manage_volume, c.manage_volume);
    EXPECT_FALSE(capture->device_name.empty());
    // Played only once the capture is running, so that the beginning of the tone is not missed.
    tone.play();
    expect_tone(chunks, capture->capture_rate);
    capture->stop();
    // Chunks queued before the stop may still come out first; closes() takes them until it meets
    // the end.
    EXPECT_TRUE(closes(chunks));
  }
}

TEST(Capture, PulseChunksAreTwentyMilliseconds) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), "pulseaudio:virt_mic");
  ASSERT_TRUE(capture) << capture.error();
  std::vector<size_t> sizes;
  for (int i = 0; i < 10; ++i) {
    auto chunk = chunks.recv_for(5s);
    ASSERT_TRUE(chunk.value);
    sizes.push_back(chunk.value->size());
  }
  std::sort(sizes.begin(), sizes.end());
  // The middle one of the ten sorted sizes is checked, so a few odd chunks at the start do no
  // harm. 20 ms at 48000 Hz are 960 samples.
  EXPECT_EQ(sizes[sizes.size() / 2], 960u) << ::testing::PrintToString(sizes);
}

// The bytes go into the pipe as they stand; `mono` has one value per frame, the average of its
// channels.
struct ExactCase {
  const char* pulse_format;
  unsigned channels;
  std::vector<unsigned char> bytes;
  std::vector<float> mono;
};

// Gives the values' bytes in the machine's own order, which matches the "le" formats on a
// little-endian machine.
template <class T>
std::vector<unsigned char> raw(std::vector<T> values) {
  auto view = bytes_of(values);
  return {view.begin(), view.end()};
}

TEST(Capture, EveryFormatAndChannelCountBecomesExactMonoFloats) {
  // In the second case the frame (-32768, 0) becomes (-1.0 + 0.0) / 2 = -0.5. In "s24-32le" the
  // top byte is padding: 0xAB800000 counts as 0x800000, which is -1.0. The last case adds up to
  // 4.0 over four channels, so 1.0; with each sample clamped first it would be 0.375.
  const ExactCase cases[] = {
      {"s16le", 1, raw<int16_t>({-32768, 0, 32767, 16384}), {-1.0f, 0.0f, 32767.0f / 32768, 0.5f}},
      {"s16le", 2, raw<int16_t>({-32768, 0, 16384, 16384}), {-0.5f, 0.5f}},
      {"s24-32le", 3, raw<uint32_t>({0xFF7FFFFFu, 0x00000000u, 0xAB800000u, 0x00400000u, 0x00400000u, 0x00400000u}),
       {(8388607.0f / 8388608 + 0.0f + -1.0f) / 3, 0.5f}},
      {"s24le", 1, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xC0}, {8388607.0f / 8388608, -0.5f}},
      {"s32le", 2, raw<int32_t>({-2147483647 - 1, -2147483647 - 1, 1 << 30, 0}), {-1.0f, 0.25f}},
      {"float32le", 4, raw<float>({1.5f, 0.5f, -1.0f, 3.0f}), {1.0f}},  // never clamped
  };
  int index = 0;
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(std::string(c.pulse_format) + " x" + std::to_string(c.channels));
    // Each case gets a source of its own name, so no samples of the case before can reach it.
    PipeSource pipe("format" + std::to_string(index++), c.pulse_format, 16000, c.channels);
    auto [audio, chunks] = make_channel<AudioChunk>();
    auto capture = start_capture(std::move(audio), "pulseaudio:" + pipe.name());
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->capture_rate, 16000u);
    EXPECT_FALSE(capture->manage_volume);
    pipe.write(c.bytes);
    // Samples must match exactly and in number, so a surplus one in the chunks received fails as
    // well.
    EXPECT_EQ(receive_samples(chunks, c.mono.size()), c.mono);
  }
}

TEST(Capture, FailuresGiveTheUsersTextAndCloseTheChannel) {
  // This source exists and is found, but has a format the capture refuses, so it gives the one
  // error that is not "not found".
  PipeSource bytes_source("bytes", "u8", 8000, 1);
  const std::string not_found = translate("desktop.mic.notFound");
  struct Case {
    std::string id;
    std::string text;
  };
  // Covers a device that does not exist, a host without a device, an unknown host and an id
  // without any host.
  const Case cases[] = {
      {"pulseaudio:nothing_here", not_found},
      {"pulseaudio:", not_found},
      {"alsa:", not_found},
      {"jack:x", not_found},
      {"default", not_found},
      {"alsa:pulseaudio:virt_mic", not_found},  // never opened unless ALSA lists it
      {"pulseaudio:bytes", "Unsupported microphone format U8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto [audio, chunks] = make_channel<AudioChunk>();
    auto capture = start_capture(std::move(audio), c.id);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), c.text);
    // Checked without waiting: a failed start must have let go of its end of the channel before it
    // returns.
    EXPECT_TRUE(chunks.recv_for(0s).closed);
  }
}

TEST(Capture, ADeviceThatGoesAwayIsLoggedAndClosesTheChannel) {
  auto pipe = std::make_unique<PipeSource>("unplugged", "s16le", 16000, 1);
  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), "pulseaudio:unplugged");
  ASSERT_TRUE(capture) << capture.error();
  pipe->write(bytes_of(std::vector<int16_t>(320, 5)));
  // Receiving the 320 samples, 20 ms at 16000 Hz, proves that the capture is running before its
  // source is taken away.
  EXPECT_EQ(receive_samples(chunks, 320).size(), 320u);

  ::testing::internal::CaptureStderr();
  pipe->unload();
  // Waiting for the close comes before the log is collected, so that the capture thread has had
  // its time to write the error.
  bool closed = closes(chunks);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_NE(log.find("[quorbell] microphone error: "), std::string::npos) << log;
  capture->stop();  // the capture thread still held the stream until now
}

TEST(Capture, AStartPastTheLimitFailsAndTheLateCaptureStopsItself) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  // With a limit of 0 ms the caller gives up at once, while the capture may still be starting on
  // its thread.
  auto capture = start_capture(std::move(audio), "pulseaudio:virt_mic", CaptureTimings{0ms});
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), translate("desktop.mic.stopped"));
  // The late capture has nobody to stop it, so the channel closes only if it ends by itself;
  // closes() gives it time and drops whatever it sent.
  EXPECT_TRUE(closes(chunks));
}

TEST(Capture, DroppingTheHandleStopsTheThreadAndClosesTheChannel) {
  auto [audio, chunks] = make_channel<AudioChunk>();
  {
    auto capture = start_capture(std::move(audio), std::nullopt);
    ASSERT_TRUE(capture) << capture.error();
    // The move hands the running capture over, so the end of this scope has to stop it through
    // `moved`, and the emptied handle must not get in the way.
    CaptureHandle moved = std::move(*capture);
    EXPECT_TRUE(moved.manage_volume);
  }
  // Stopped and joined: nothing can arrive after the queue is drained.
  while (chunks.try_recv()) {
  }
  EXPECT_TRUE(chunks.recv_for(0s).closed);
}

// The user's choice, from the settings of a running application.
class ChosenCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The choice is read from the settings in the application's state, so a state must be
    // installed before choose() or chosen_microphone() is called.
    install_state(std::make_unique<State>());
    APP_HANDLE.set(shell::AppHandle{});
  }
  static void choose(std::optional<MicChoice> choice) {
    app_state().settings.with([&](Settings& settings) { settings.mic = choice; });
  }
};

TEST_F(ChosenCapture, OpensTheChoiceByIdOrLabelAndFallsBackToTheDefault) {
  // Its 16000 Hz differ from the 48000 Hz of the default device, so the capture rate tells which
  // of the two was opened.
  PipeSource chosen("chosen", "s16le", 16000, 1);
  // Can be found by its id but not opened, because of its format: the case for falling back after
  // a failed start.
  PipeSource refusing("refusing", "u8", 16000, 1);
  auto list = list_microphones();
  auto chosen_item = item_with_id(list, "pulseaudio:chosen");
  ASSERT_TRUE(chosen_item);
  auto default_item = list.front();

  struct Case {
    const char* what;
    std::optional<MicChoice> choice;
    uint32_t rate;  // 16000 for the pipe source, 48000 for the default device
    bool manage_volume;
    // Whether the message about the refused format is expected. Only the choice that is found and
    // then fails to open gives it; a choice that is simply gone must not.
    bool logged;
  };
  const Case cases[] = {
      {"nothing chosen", std::nullopt, 48000, true, false},
      {"by id", MicChoice{"pulseaudio:chosen", "old label"}, 16000, false, false},
      {"by label after the id changed", MicChoice{"pulseaudio:renamed", chosen_item->label}, 16000,
       false, false},
      {"gone, no label", MicChoice{"pulseaudio:gone", ""}, 48000, true, false},
      {"the default device", MicChoice{default_item.id, default_item.label}, 48000, true, false},
      {"refuses to open", MicChoice{"pulseaudio:refusing", ""}, 48000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    choose(c.choice);
    // The choice comes back unchanged, even when its device is gone or its label is out of date.
    EXPECT_EQ(chosen_microphone(), c.choice);
    auto [audio, chunks] = make_channel<AudioChunk>();
    ::testing::internal::CaptureStderr();
    auto capture = start_chosen_capture(std::move(audio));
    std::string log = ::testing::internal::GetCapturedStderr();
    // Each case must end in a running capture, as even a refused choice leads to the default
    // device.
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->capture_rate, c.rate);
    EXPECT_EQ(capture->manage_volume, c.manage_volume);
    EXPECT_EQ(log.find("[quorbell] chosen microphone: Unsupported microphone format U8.; "
                       "using the default") != std::string::npos,
              c.logged)
        << log;
  }
  // The state is shared by the whole suite, so the choice is taken back at the end.
  choose(std::nullopt);
}

}  // namespace
}  // namespace qb
