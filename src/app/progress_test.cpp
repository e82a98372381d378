#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/progress.hpp"
#include "framework/thread.hpp"

namespace tvx::app {
namespace {

struct Recorder {
  vesko::App app;
  std::vector<std::string> page;
  std::vector<std::string> listened;

  static vesko::App build() {
    auto app = vesko::Builder().build(vesko::Context());
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }
  Recorder() : app(build()) {
    app.add_page_sink(
        [this](const std::string& e, const Json& p) { page.push_back(e + " " + p.dump()); });
    for (const char* name : {"conversion-progress", "classification-progress"}) {
      app.handle().listen(name, [this](const std::string& e, const Json& p) {
        listened.push_back(e + " " + p.dump());
      });
    }
  }
};

TEST(ProgressSinks, EachSinkSendsItsOwnEvent) {
  Recorder rec;
  ConversionProgressSink conversion(rec.app.handle(), "D:\\in.las");
  ClassificationProgressSink classification(rec.app.handle(), "in.copc.laz");
  // Through the interfaces the pipelines see.
  const convert::ConversionSink& c = conversion;
  const classify::ClassificationSink& k = classification;

  c.report_conversion({"D:\\in.las", 15, 10, 200, "converting", std::nullopt});
  k.report_classification({"in.copc.laz", 100, "done", "Classification complete"});

  const std::vector<std::string> expected = {
      R"(conversion-progress {"file":"D:\\in.las","percent":15,"pointsProcessed":10,)"
      R"("totalPoints":200,"status":"converting","message":null})",
      R"(classification-progress {"file":"in.copc.laz","percent":100,"status":"done",)"
      R"("message":"Classification complete"})",
  };
  EXPECT_EQ(rec.page, expected);
  EXPECT_EQ(rec.listened, expected);
}

TEST(ProgressSinks, EmitErrorsReachOnlyTheDirectCaller) {
  Recorder rec;
  rec.app.add_page_sink(
      [](const std::string&, const Json&) { throw std::runtime_error("page gone"); });
  auto direct = emit_conversion_progress(rec.app.handle(), {"f", 0, 0, 0, "error", "x"});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message, "failed to deliver event: page gone");
  // The sinks drop the failure; the job goes on.
  ConversionProgressSink sink(rec.app.handle(), "f");
  EXPECT_NO_THROW(sink.report_conversion({"f", 1, 0, 0, "reading", std::nullopt}));
  ClassificationProgressSink ksink(rec.app.handle(), "f");
  EXPECT_NO_THROW(ksink.report_classification({"f", 1, "classifying", std::nullopt}));
}

// The flags as the commands drive them, and the runs a cancel reaches: every
// run of the key that has started and not ended, each through its own stop,
// whatever another run of the same input does to the shared flag.
TEST(CancelRegistries, FlagLifecycleAndIndependence) {
  Recorder rec;
  const std::string key = "progress-test/site.las";
  CancelRegistry& conversions = CONVERSION_CANCEL_FLAGS();

  // A cancel with no run sets the flag and stops nothing; the next run's
  // start clears it.
  EXPECT_TRUE(conversions.cancel(key));
  EXPECT_TRUE(conversions.is_cancelled(key));
  auto first = std::make_unique<CancelEntry>(conversions, key);
  ConversionProgressSink conversion(rec.app.handle(), key, first->stop());
  EXPECT_FALSE(conversions.is_cancelled(key));
  EXPECT_FALSE(conversion.is_cancelled());
  CancelEntry classifying(CLASSIFICATION_CANCEL_FLAGS(), key);
  ClassificationProgressSink classification(rec.app.handle(), key, classifying.stop());

  EXPECT_TRUE(conversions.cancel(key));
  EXPECT_TRUE(conversion.is_cancelled());
  EXPECT_TRUE(conversion.run_stop().stopped());
  // The other registry is untouched, even for the same path.
  EXPECT_FALSE(classification.is_cancelled());
  EXPECT_FALSE(is_classification_cancelled(key));

  {
    // A new run clears the shared flag for itself; the run the cancel
    // reached stays cancelled when the flag is cleared and then removed.
    CancelEntry second(conversions, key);
    ConversionProgressSink next(rec.app.handle(), key, second.stop());
    EXPECT_FALSE(next.is_cancelled());
    EXPECT_FALSE(conversions.is_cancelled(key));
    EXPECT_TRUE(conversion.is_cancelled());
    first->end();
    EXPECT_TRUE(conversion.is_cancelled());
    EXPECT_FALSE(next.is_cancelled());
    // The run still going hears the key's cancels after the other has ended.
    EXPECT_TRUE(conversions.cancel(key));
    EXPECT_TRUE(next.is_cancelled());
  }
  {
    // An ended run hears no cancel any more; a sink made without a run of
    // the registry's hears none at all.
    CancelEntry ended(conversions, key);
    ConversionProgressSink late(rec.app.handle(), key, ended.stop());
    ConversionProgressSink alone(rec.app.handle(), key);
    ended.end();
    EXPECT_TRUE(conversions.cancel(key));
    EXPECT_FALSE(late.is_cancelled());
    EXPECT_FALSE(alone.is_cancelled());
  }
  EXPECT_TRUE(conversions.end(key));
  EXPECT_TRUE(conversions.end(key));  // removing an absent key is fine

  EXPECT_TRUE(CLASSIFICATION_CANCEL_FLAGS().cancel(key));
  EXPECT_TRUE(classification.is_cancelled());
  EXPECT_TRUE(is_classification_cancelled(key));
  {
    CancelEntry again(CLASSIFICATION_CANCEL_FLAGS(), key);
    EXPECT_TRUE(classification.is_cancelled());
    EXPECT_FALSE(is_classification_cancelled(key));
    EXPECT_FALSE(again.stop()->stopped());
  }
  EXPECT_TRUE(CLASSIFICATION_CANCEL_FLAGS().cancel(key));
  // Keys are compared exactly.
  EXPECT_FALSE(is_classification_cancelled("progress-test/SITE.las"));
  EXPECT_FALSE(is_classification_cancelled("progress-test/./site.las"));
  EXPECT_TRUE(CLASSIFICATION_CANCEL_FLAGS().end(key));
}

TEST(CancelRegistries, ConcurrentUseKeepsEveryKeySeparate) {
  CancelRegistry registry;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "job-" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        registry.start(key);
        if (registry.is_cancelled(key)) ++wrong;
        registry.cancel(key);
        if (!registry.is_cancelled(key)) ++wrong;
        registry.end(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CancelRegistries, FaultWhileHoldingTheLockPoisonsForGood) {
  CancelRegistry registry;
  ASSERT_TRUE(registry.cancel("a"));
  ASSERT_TRUE(registry.is_cancelled("a"));
  EXPECT_FALSE(registry.poisoned());

  vesko::ThreadOptions quiet;
  quiet.report_faults = false;
  auto thread = vesko::spawn_guarded_thread(quiet, [&] {
    registry.with_lock([](CancelRegistry::Map& flags) {
      flags["half-written"] = true;
      throw std::runtime_error("fault under the lock");
    });
  });
  ASSERT_TRUE(thread.has_value());
  auto joined = thread->join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().description, "fault under the lock");

  EXPECT_TRUE(registry.poisoned());
  // Reads answer "not cancelled", writes are not done.
  EXPECT_FALSE(registry.is_cancelled("a"));
  EXPECT_FALSE(registry.is_cancelled("half-written"));
  EXPECT_FALSE(registry.cancel("b"));
  EXPECT_FALSE(registry.start("a"));
  EXPECT_FALSE(registry.end("a"));
  EXPECT_FALSE(registry.is_cancelled("b"));
  // The lock itself is free again: a later holder does not hang.
  bool ran = false;
  EXPECT_FALSE(registry.with_lock([&](CancelRegistry::Map&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tvx::app
