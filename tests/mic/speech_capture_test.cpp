// The audio engine end to end on real parts: a synthesised sentence spoken into the
// PulseAudio virtual microphone, captured on the default input device, resampled,
// processed, gated and encoded into WebM as a dictation is, decoded again by ffmpeg and
// recognised by pocketsphinx.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "audio/audio_processor.h"
#include "audio/stream.h"
#include "audio/vad.h"
#include "audio/webm.h"
#include "mic/capture.h"
#include "tests/support/pulse_pipe.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::run_command;

constexpr const char* kSentence = "the weather is nice today and the sun is shining";

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The share of expected words found in the heard words, in order.
double words_in_order(const std::vector<std::string>& expected, const std::vector<std::string>& heard) {
  size_t found = 0;
  auto from = heard.begin();
  for (const std::string& word : expected) {
    auto at = std::find(from, heard.end(), word);
    if (at == heard.end()) continue;
    ++found;
    from = at + 1;
  }
  return static_cast<double>(found) / static_cast<double>(expected.size());
}

TEST(SpeechCapture, ASpokenSentenceIsRecognisedFromTheCapturedAudio) {
  const std::string dir = std::getenv("QB_SESSION_DIR");
  const std::string speech = dir + "/speech.wav", captured = dir + "/captured.webm",
                    for_recogniser = dir + "/captured16k.wav";
  run_command("flite -voice slt -t '" + std::string(kSentence) + "' -o " + speech);

  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), std::nullopt);
  ASSERT_TRUE(capture) << capture.error();
  const uint32_t rate = capture->capture_rate;

  // Collect while paplay speaks (it ends when the sentence has played), then all that the
  // server recorded until then, however late a busy machine hands it over, and half a second
  // more for the tail still on its way.
  const auto capture_started = std::chrono::steady_clock::now();
  std::atomic<bool> played = false;
  std::chrono::steady_clock::time_point played_at;
  std::thread player([&] {
    run_command("paplay -d virt_mic_sink " + speech);
    played_at = std::chrono::steady_clock::now();
    played = true;
  });
  // The dictation's stages, fed chunk by chunk as the recording worker feeds them.
  auto created = WebmEncoder::create();
  ASSERT_TRUE(created) << created.error();
  auto& [encoder, webm] = *created;
  Resampler resampler(rate);
  AudioProcessor processor;
  Vad gate;
  ASSERT_TRUE(gate.has_model());
  std::vector<float> resampled, pending;
  auto feed = [&](bool tail) {
    const auto kept = gate.process(processor.process(resampled, tail));
    pending.insert(pending.end(), kept.begin(), kept.end());
    Outcome encoded = encode_pending(encoder, pending, tail, webm);
    ASSERT_TRUE(encoded) << encoded.error();
  };
  size_t received = 0;
  auto receive = [&] {
    auto chunk = chunks.recv_for(5s);
    if (!chunk.value) return false;
    received += chunk.value->size();
    resampled.clear();
    resampler.push(*chunk.value, resampled);
    feed(false);
    return true;
  };
  while (!played && receive()) {
  }
  const size_t recorded =
      played ? static_cast<size_t>(std::chrono::duration<double>(played_at - capture_started).count() * rate)
             : received;
  for (size_t tail_end = std::max(received, recorded) + rate / 2; received < tail_end && receive();) {
  }
  player.join();
  capture->stop();
  ASSERT_GT(received, size_t{rate}) << "the capture stopped delivering";
  resampled.clear();
  resampler.finish(resampled);
  feed(true);
  EXPECT_TRUE(gate.speech_seen());

  {
    std::ofstream out(captured, std::ios::binary);
    out.write(reinterpret_cast<const char*>(webm.data()), static_cast<std::streamsize>(webm.size()));
  }
  run_command("ffmpeg -v error -y -i " + captured + " -ar 16000 -ac 1 -c:a pcm_s16le " + for_recogniser);
  std::string heard = run_command("pocketsphinx_continuous -infile " + for_recogniser +
                                  " -logfn /dev/null 2>/dev/null");
  double score = words_in_order(words_of(kSentence), words_of(heard));
  EXPECT_GE(score, 0.8) << "heard: " << heard;
  std::printf("heard: %s", heard.c_str());
}

}  // namespace
}  // namespace qb
