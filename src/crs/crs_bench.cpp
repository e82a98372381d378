// Figures for the coordinate-system layer: per-point transform cost (the
// conversion transforms every point twice), the one-off cost of setting a
// transform up, and EPSG lookups.

#include <benchmark/benchmark.h>

#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"

namespace {

using tvx::crs::Projection;
using tvx::crs::Transformer;

// Builds both projections from the proj4 text of the two EPSG codes and unwraps the created
// transformer with value().
Transformer make(std::uint16_t from, std::uint16_t to) {
  auto a = Projection::from_proj4(tvx::crs::epsg_definition(from)->proj4);
  auto b = Projection::from_proj4(tvx::crs::epsg_definition(to)->proj4);
  return std::move(Transformer::create(*a, *b)).value();
}

void BM_TransformPoint(benchmark::State& state) {
  Transformer t =
      make(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  // i cycles from 0 to 1000 so each call gets slightly different input. Geographic sources step by
  // 1e-6 degree, projected ones by one unit.
  double i = 0;
  const bool geographic_source = state.range(0) == 4326;
  for (auto _ : state) {
    double x = geographic_source ? -81 + i * 1e-6 : 1900000 + i;
    double y = geographic_source ? 38 + i * 1e-6 : 400000 + i;
    double z = 100;
    benchmark::DoNotOptimize(t.transform(x, y, z));
    i = i < 1000 ? i + 1 : 0;
  }
  // One point per iteration, so items per second equals transforms per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransformPoint)->Args({3735, 26917})->Args({3735, 32617})->Args({4326, 32617});

void BM_TransformerCreate(benchmark::State& state) {
  auto a = Projection::from_proj4(tvx::crs::epsg_definition(3735)->proj4);
  auto b = Projection::from_proj4(tvx::crs::epsg_definition(32617)->proj4);
  // Times only Transformer::create; both projections are built once outside the loop.
  for (auto _ : state) benchmark::DoNotOptimize(Transformer::create(*a, *b));
}
BENCHMARK(BM_TransformerCreate)->Unit(benchmark::kMillisecond);

// The one-call form, as a model of a few thousand points would use it.
void BM_TransformPointOneCall(benchmark::State& state) {
  // The source comes from a proj4 string rather than an EPSG lookup.
  auto a = Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto b = Projection::from_proj4(tvx::crs::epsg_definition(3735)->proj4);
  for (auto _ : state) {
    double x = -82.5, y = 39, z = 10;
    benchmark::DoNotOptimize(tvx::crs::transform_point(*a, *b, x, y, z));
  }
}
BENCHMARK(BM_TransformPointOneCall);

void BM_EpsgLookupCached(benchmark::State& state) {
  // The untimed first lookup makes the loop measure repeated lookups of one code.
  benchmark::DoNotOptimize(tvx::crs::epsg_definition(26916));
  for (auto _ : state) benchmark::DoNotOptimize(tvx::crs::epsg_definition(26916));
}
BENCHMARK(BM_EpsgLookupCached);

// Every horizontal code once: what a first lookup costs in PROJ's database.
void BM_EpsgLookupAllCodesOnce(benchmark::State& state) {
  // Each iteration looks up a new code counting up from 2000. The fixed 30000 iterations keep it
  // at or below 31999, well short of the 65535 limit checked below.
  std::uint32_t code = 2000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvx::crs::epsg_definition(static_cast<std::uint16_t>(code)));
    if (++code > 65535) state.SkipWithError("ran out of uncached codes");
  }
}
BENCHMARK(BM_EpsgLookupAllCodesOnce)->Iterations(30000);

void BM_ReadEpsgCrsWkt(benchmark::State& state) {
  // The WKT is wrapped as one LASF_Projection 2112 record, so read_epsg_crs takes its WKT path.
  const std::string wkt = tvx::crs::epsg_definition(26916)->wkt;
  const std::vector<std::uint8_t> data(wkt.begin(), wkt.end());
  const tvx::crs::CrsRecord records[] = {{"LASF_Projection", 2112, data}};
  for (auto _ : state) benchmark::DoNotOptimize(tvx::crs::read_epsg_crs(records));
}
BENCHMARK(BM_ReadEpsgCrsWkt);

}  // namespace

BENCHMARK_MAIN();
