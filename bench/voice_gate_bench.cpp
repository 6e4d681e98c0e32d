// Cost of the voice gate: one model window (576 inputs and the two states) with
// each kernel set the processor runs, and the whole gate per 32 ms of 48 kHz
// audio. Prints medians in ms and the heap allocations made while the windows
// run (the executor makes none).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "audio/vad.h"

namespace {

std::atomic<size_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double quantile_ms(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Something voice-like at `rate`: a gliding vowel with a little noise.
std::vector<float> voice_like(size_t count, double rate) {
  std::vector<float> samples(count);
  unsigned noise = 12345;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
    noise = noise * 1664525u + 1013904223u;
    v = 0.1 * v * (0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t)) + 0.002 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    samples[i] = static_cast<float>(v);
  }
  return samples;
}

// Median and p90 of one model window with one kernel set; counts the heap allocations.
struct WindowCost {
  double median_ms = 0.0;
  double p90_ms = 0.0;
  size_t allocations = 0;
};

std::optional<WindowCost> window_cost(const std::shared_ptr<const qb::OnnxModel>& model, qb::KernelSet kernels) {
  constexpr size_t kRuns = 5000;
  constexpr size_t kInput = qb::VAD_CONTEXT_SAMPLES + qb::VAD_WINDOW_SAMPLES;
  const auto signal = voice_like(kInput * 64, 16000.0);
  qb::OnnxSession session(model, kernels);
  std::array<float, 128> h{}, c{}, next_h{}, next_c{};
  float p = 0.0f;
  std::vector<double> window_times;
  window_times.reserve(kRuns);
  const size_t allocations_before = allocations.load();
  for (size_t r = 0; r < kRuns + 200; ++r) {
    const std::span<const float> inputs[] = {{signal.data() + (r % 64) * kInput, kInput}, h, c};
    const std::span<float> outputs[] = {{&p, 1}, next_h, next_c};
    const auto start = Clock::now();
    const qb::Outcome ran = session.run(inputs, outputs);
    const auto end = Clock::now();
    if (!ran) {
      std::fprintf(stderr, "run failed: %s\n", ran.error().c_str());
      return std::nullopt;
    }
    h = next_h;
    c = next_c;
    if (r >= 200) window_times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  WindowCost cost;
  cost.allocations = allocations.load() - allocations_before;
  cost.median_ms = median_ms(window_times);
  cost.p90_ms = quantile_ms(window_times, 0.9);
  return cost;
}

}  // namespace

int main() {
  const auto model = qb::load_voice_gate_model();
  if (!model) return 1;

  constexpr double kTargetMs = 0.04;
  std::optional<WindowCost> chosen;
  for (const auto& [kernels, name] : {std::pair{qb::KernelSet::baseline, "baseline"}, std::pair{qb::KernelSet::avx2, "avx2"}}) {
    if (!qb::runs_here(kernels)) {
      std::printf("voice gate window, %s kernels: not run, the processor lacks them\n", name);
      continue;
    }
    const auto cost = window_cost(model, kernels);
    if (!cost) return 1;
    std::printf("voice gate window, %s kernels: median %.4f ms, p90 %.4f ms (target <= %.2f ms); "
                "%zu heap allocations\n",
                name, cost->median_ms, cost->p90_ms, kTargetMs, cost->allocations);
    if (kernels == qb::fastest_kernel_set()) chosen = cost;
  }

  // The whole gate, fed 32 ms chunks of 48 kHz audio as the recording worker might.
  constexpr size_t kChunk = qb::VAD_WINDOW_SAMPLES * qb::VAD_DECIMATION;
  const auto audio = voice_like(kChunk * 1000, 48000.0);
  qb::Vad gate;
  std::vector<double> chunk_times;
  for (size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
    const auto start = Clock::now();
    gate.process(std::span<const float>(audio).subspan(at, kChunk));
    const auto end = Clock::now();
    chunk_times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::printf("voice gate per 32 ms of 48 kHz audio: median %.4f ms over %zu chunks\n", median_ms(chunk_times),
              chunk_times.size());
  return chosen && chosen->median_ms <= kTargetMs ? 0 : 2;
}
