// What one page-file request costs: every answer decompresses its Brotli stream anew.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "app/app_context.h"
#include "app/embedded_assets.h"
#include "platform/assets/assets.h"

namespace {

// Times the request for one path. `bytes` keeps the body size of the last pass, and multiplying it
// by the iterations gives the total because each pass asks for the same path.
void answer(benchmark::State& state, std::string_view path) {
  size_t bytes = 0;
  for (auto _ : state) {
    qb::assets::AssetAnswer result = qb::assets::answer_request(qb::EMBEDDED_ASSETS, qb::CONTENT_SECURITY_POLICY, path);
    bytes = result.body.size();
    // Keeps the compiler from discarding a result that is otherwise hardly used.
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_SettingsPage(benchmark::State& state) { answer(state, "/settings.html"); }
BENCHMARK(BM_SettingsPage);

void BM_LargestAsset(benchmark::State& state) {
  const auto& assets = qb::EMBEDDED_ASSETS.assets;
  // Compares the sizes recorded in the table, which must not be empty since `largest` is
  // dereferenced; the label shows which path was picked.
  auto largest = std::max_element(assets.begin(), assets.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
  state.SetLabel(std::string(largest->path));
  answer(state, largest->path);
}
BENCHMARK(BM_LargestAsset);

void BM_MissingAsset(benchmark::State& state) { answer(state, "/"); }
BENCHMARK(BM_MissingAsset);

}  // namespace

BENCHMARK_MAIN();
