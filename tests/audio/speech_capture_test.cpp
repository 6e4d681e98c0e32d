// The audio engine end to end on real parts: a synthesised sentence spoken into the
// PulseAudio virtual microphone, captured on the default input device, written as a WAV
// and recognised by pocketsphinx.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/capture.h"
#include "tests/audio/pulse_pipe.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::run_command;

constexpr const char* kSentence = "the weather is nice today and the sun is shining";

// 32-bit float mono WAV.
void write_float_wav(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data_bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(38 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(18);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  u16(0);  // no extension
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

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
  const std::string speech = dir + "/speech.wav", captured = dir + "/captured.wav",
                    for_recogniser = dir + "/captured16k.wav";
  run_command("flite -voice slt -t '" + std::string(kSentence) + "' -o " + speech);

  auto [audio, chunks] = make_channel<AudioChunk>();
  auto capture = start_capture(std::move(audio), std::nullopt);
  ASSERT_TRUE(capture) << capture.error();
  const uint32_t rate = capture->capture_rate;

  // Collect while paplay speaks (it ends when the sentence has played), then half a second
  // more for the tail still on its way.
  std::atomic<bool> played = false;
  std::thread player([&] {
    run_command("paplay -d virt_mic_sink " + speech);
    played = true;
  });
  std::vector<float> samples;
  auto receive = [&] {
    auto chunk = chunks.recv_for(5s);
    if (chunk.value) samples.insert(samples.end(), chunk.value->begin(), chunk.value->end());
    return chunk.value.has_value();
  };
  while (!played && receive()) {
  }
  for (size_t tail_end = samples.size() + rate / 2; samples.size() < tail_end && receive();) {
  }
  player.join();
  capture->stop();
  ASSERT_GT(samples.size(), size_t{rate}) << "the capture stopped delivering";

  write_float_wav(captured, samples, rate);
  run_command("sox " + captured + " -r 16000 -c 1 -b 16 -e signed-integer " + for_recogniser);
  std::string heard = run_command("pocketsphinx_continuous -infile " + for_recogniser +
                                  " -logfn /dev/null 2>/dev/null");
  double score = words_in_order(words_of(kSentence), words_of(heard));
  EXPECT_GE(score, 0.8) << "heard: " << heard;
  std::printf("heard: %s", heard.c_str());
}

}  // namespace
}  // namespace qb
