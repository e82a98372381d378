// The command surface's hot paths: the cancel flag that a conversion reads for
// every point, an event sent to a page, one command through the handler, and
// the reading of an argument object however many keys it carries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/args.hpp"
#include "app/progress.hpp"
#include "app/run.hpp"
#include "app/unknown_keys.hpp"
#include "framework/json_input.hpp"

namespace {

using tvx::app::CancelRegistry;

void BM_IsCancelled(benchmark::State& state) {
  CancelRegistry registry;
  for (int i = 0; i < 64; ++i) registry.start("D:\\scans\\job-" + std::to_string(i) + ".las");
  const std::string key = "D:\\scans\\job-17.las";
  for (auto _ : state) benchmark::DoNotOptimize(registry.is_cancelled(key));
}
BENCHMARK(BM_IsCancelled);

// The read while other job threads read their own flags at the same time.
void BM_IsCancelledContended(benchmark::State& state) {
  static CancelRegistry registry;
  const std::string key = "job-" + std::to_string(state.thread_index());
  if (state.thread_index() == 0) registry.start(key);
  for (auto _ : state) benchmark::DoNotOptimize(registry.is_cancelled(key));
}
BENCHMARK(BM_IsCancelledContended)->Threads(1)->Threads(4)->Threads(8);

void BM_EmitConversionProgress(benchmark::State& state) {
  auto app = tvx::vesko::Builder().build(tvx::vesko::Context());
  std::size_t bytes = 0;
  app->add_page_sink([&](const std::string&, const tvx::vesko::Json& p) { bytes += p.size(); });
  tvx::app::ConversionProgressSink sink(app->handle(), "D:\\scans\\site.las");
  std::uint64_t n = 0;
  for (auto _ : state) {
    sink.report_conversion({"D:\\scans\\site.las", 42, ++n, 1000000, "converting", std::nullopt});
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_EmitConversionProgress);

// One cancel_conversion call: handler, task on the run time, answer.
void BM_InvokeCancelRoundTrip(benchmark::State& state) {
  auto app = tvx::app::make_builder().build(tvx::app::default_app_context());
  std::mutex mutex;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    tvx::vesko::Responder responder([&](std::optional<tvx::vesko::Answer>) {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    });
    app->invoke("cancel_conversion", {{"inputPath", "bench.las"}}, {}, std::move(responder));
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
}
BENCHMARK(BM_InvokeCancelRoundTrip);

// validate_epsg's arguments with N keys it does not read (each with a number,
// or with an empty object), as the command line takes them: parse, name the
// unknown keys, read the code. The complexity line shows the growth.
std::string wide_arguments(std::int64_t keys, const char* value) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + value + ",";
  return text + "\"code\":5703}";
}

void read_wide_arguments(benchmark::State& state, const char* value) {
  const std::string text = wide_arguments(state.range(0), value);
  for (auto _ : state) {
    auto args = tvx::vesko::parse_json_input(text);
    auto unknown = tvx::app::unknown_argument_keys("validate_epsg", *args);
    tvx::vesko::Invoke call{"validate_epsg", std::move(*args), {}, {}, {}};
    benchmark::DoNotOptimize(tvx::app::read_arg(call, "code", tvx::app::read_u16));
    benchmark::DoNotOptimize(unknown.size());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void wide_sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(4)->Range(10000, 640000)->Unit(benchmark::kMillisecond)->Complexity();
}

void BM_ReadWideArguments(benchmark::State& state) { read_wide_arguments(state, "1"); }
BENCHMARK(BM_ReadWideArguments)->Apply(wide_sizes);

void BM_ReadWideArgumentsOfObjects(benchmark::State& state) { read_wide_arguments(state, "{}"); }
BENCHMARK(BM_ReadWideArgumentsOfObjects)->Apply(wide_sizes);

}  // namespace
