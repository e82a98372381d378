// Cost of serving the embedded page: a lookup is one hash, one comparison and
// the decoding of the stored stream; a miss costs the hash alone.

#include <benchmark/benchmark.h>

#include <string>

#include "host/assets.hpp"

namespace {

using tvx::host::embedded_asset_table;

void BM_LookupAsset(benchmark::State& state, tvx::host::AssetEntry entry) {
  const auto table = embedded_asset_table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto found = tvx::host::lookup_asset(table, entry.path);
    bytes += found ? found->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(entry.path) + " stored " + std::to_string(entry.stored.size()));
}

void BM_LookupMiss(benchmark::State& state) {
  const auto table = embedded_asset_table();
  for (auto _ : state) benchmark::DoNotOptimize(tvx::host::lookup_asset(table, "/INDEX.HTML"));
}
BENCHMARK(BM_LookupMiss);

}  // namespace

int main(int argc, char** argv) {
  for (const auto& entry : tvx::host::iter_assets(embedded_asset_table())) {
    benchmark::RegisterBenchmark(("BM_LookupAsset" + std::string(entry.path)).c_str(),
                                 BM_LookupAsset, entry);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
