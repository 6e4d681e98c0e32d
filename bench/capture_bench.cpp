// The capture's real-time path per delivery: decode the device's bytes, convert to float and
// mix down to mono, for a 20 ms block at 48 kHz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mic/capture.h"
#include "platform/audio/samples.h"

namespace {

// 48,000 frames a second for 20 ms gives 960. A frame holds one sample per channel, so the
// four-channel case works on 3,840 samples.
constexpr size_t kFrames = 960;

void convert_and_mix(benchmark::State& state, qb::audio::SampleFormat format,
                     qb::audio::Packing packing, size_t channels) {
  qb::audio::SampleDecoder decoder(format, packing);
  std::vector<uint8_t> bytes(kFrames * channels * decoder.bytes_per_sample());
  // 37 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
  for (auto _ : state) {
    qb::audio::InputBuffer buffer = decoder.decode(bytes);
    std::vector<float> samples = qb::convert_samples(buffer);
    // Keeps the mono result in use, so that the compiler cannot drop the work that led to it.
    benchmark::DoNotOptimize(qb::downmix_to_mono(samples, channels));
  }
  // Items are frames, not samples, so cases with different channel counts compare directly; 48,000
  // items per second would be real time.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFrames));
}

BENCHMARK_CAPTURE(convert_and_mix, i16_stereo, qb::audio::SampleFormat::I16,
                  qb::audio::Packing::Native, 2);
BENCHMARK_CAPTURE(convert_and_mix, f32_mono, qb::audio::SampleFormat::F32,
                  qb::audio::Packing::Native, 1);
BENCHMARK_CAPTURE(convert_and_mix, s24_3le_stereo, qb::audio::SampleFormat::I24,
                  qb::audio::Packing::Packed24, 2);
BENCHMARK_CAPTURE(convert_and_mix, i32_four_channels, qb::audio::SampleFormat::I32,
                  qb::audio::Packing::Native, 4);

}  // namespace
