// The command surface's hot paths: the cancel flag that a conversion reads for
// every point, an event sent to a page, and one command through the handler.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/progress.hpp"
#include "app/run.hpp"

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

}  // namespace
