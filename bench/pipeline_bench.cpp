// qb-pipeline-bench IN.wav OUT.webm: runs a recording through the dictation's
// audio stages (level meter, resampler, audio processing, voice gate, Opus
// encoder, WebM writer) as fast as one thread can, and prints the audio's
// length, the CPU time it took and the gate's median time per model window.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "audio/audio_processor.h"
#include "audio/stream.h"
#include "audio/vad.h"
#include "audio/webm.h"
#include "tests/support/wav_file.h"

namespace qb::bench {
namespace {

// User plus system time of the whole process since it started, over all its threads, so a caller
// gets a running total and not the cost of one stage.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string fixed(double value, int precision) {
  char text[32];
  // to_chars ignores the locale, so the decimal sign stays a point, and it writes no terminating
  // zero: the returned end pointer bounds the text. For example, 1.5 with precision 3 gives
  // "1.500".
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision).ptr;
  return std::string(text, end);
}

// The voice gate, with the time it takes per model window, measured on the
// calls that completed windows.
class TimedGate {
 public:
  std::vector<float> process(std::span<const float> samples) {
    constexpr uint64_t window = VAD_WINDOW_SAMPLES * VAD_DECIMATION;
    const auto start = std::chrono::steady_clock::now();
    auto kept = gate_.process(samples);
    const auto took = std::chrono::steady_clock::now() - start;
    // Counts the window boundaries this call crossed, since the gate buffers across calls. With a
    // window of 1536 samples and pieces of 480, the fourth piece goes from 1440 to 1920: 1920 /
    // 1536 - 1440 / 1536 = 1 - 0. The three calls before it give 0 and are not recorded.
    const uint64_t windows = (seen_ + samples.size()) / window - seen_ / window;
    seen_ += samples.size();
    if (windows > 0) {
      window_ms_.push_back(std::chrono::duration<double, std::milli>(took).count() /
                           static_cast<double>(windows));
    }
    return kept;
  }

  // Reorders the stored times, which is why it is not const. An even count gives the upper of the
  // two middle values; input too short for one window gives 0.
  double median_window_ms() {
    if (window_ms_.empty()) return 0.0;
    const auto middle = window_ms_.begin() + static_cast<std::ptrdiff_t>(window_ms_.size() / 2);
    std::nth_element(window_ms_.begin(), middle, window_ms_.end());
    return *middle;
  }

 private:
  Vad gate_;
  uint64_t seen_ = 0;
  std::vector<double> window_ms_;
};

bool encode(WebmEncoder& encoder, std::vector<float>& pending, bool tail, std::vector<uint8_t>& file) {
  if (Outcome encoded = encode_pending(encoder, pending, tail, file); !encoded) {
    std::fprintf(stderr, "%s\n", encoded.error().c_str());
    return false;
  }
  return true;
}

int run(const std::string& in_path, const std::string& out_path) {
  const auto audio = read_wav(in_path);
  if (!audio) {
    std::fprintf(stderr, "%s: %s\n", in_path.c_str(), audio.error().c_str());
    return 1;
  }
  auto created = WebmEncoder::create();
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  // Both names refer into `created`, which has to live as long as they are used.
  auto& [encoder, file] = *created;

  LevelMeter meter;
  Resampler resampler(audio->rate);
  AudioProcessor processor;
  TimedGate gate;
  std::vector<float> pending;
  std::vector<float> resampled;
  // 44,100 Hz gives pieces of 441 samples. The minimum of 1 keeps the loop advancing for a rate
  // below 100, where the division gives 0.
  const size_t chunk = std::max<size_t>(audio->rate / 100, 1);  // 10 ms capture callbacks
  const std::span<const float> samples(audio->samples);
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const auto piece = samples.subspan(at, std::min(chunk, samples.size() - at));
    meter.update(piece);
    // The buffer is reused for each piece; clearing it keeps the previous piece's samples from
    // reaching the processor again.
    resampled.clear();
    resampler.push(piece, resampled);
    const auto kept = gate.process(processor.process(resampled, false));
    pending.insert(pending.end(), kept.begin(), kept.end());
    if (!encode(encoder, pending, false, file)) return 1;
  }
  // The stages are drained in order: the resampler's remainder goes through the processor with its
  // last flag set, then the gate, and only then is the encoder told that this is the tail.
  resampled.clear();
  resampler.finish(resampled);
  const auto kept = gate.process(processor.process(resampled, true));
  pending.insert(pending.end(), kept.begin(), kept.end());
  if (!encode(encoder, pending, true, file)) return 1;

  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Flushing brings out write errors still hidden in the buffer; a file that failed to open is
  // caught here too.
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
    return 1;
  }
  // The length is taken at the input's own rate, before resampling. The CPU time read next also
  // covers loading the input and writing the output.
  const double audio_seconds = static_cast<double>(samples.size()) / audio->rate;
  const double cpu = cpu_seconds();
  std::printf("audio_s=%s cpu_s=%s vad_ms_per_window=%s\n", fixed(audio_seconds, 3).c_str(),
              fixed(cpu, 3).c_str(), fixed(gate.median_window_ms(), 4).c_str());
  return 0;
}

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  // Wrong usage exits with 2, a failed run with 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb-pipeline-bench IN.wav OUT.webm\n");
    return 2;
  }
  try {
    return qb::bench::run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qb-pipeline-bench: %s\n", e.what());
    return 1;
  }
}
