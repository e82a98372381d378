// The process-wide registries once poisoned stay so for the rest of the
// process; these tests therefore run in a process of their own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/progress.hpp"
#include "app/run.hpp"
#include "app/test_support.hpp"
#include "framework/thread.hpp"

namespace tvx::app {
namespace {

// Runs a throwing callback under the registry's lock on a guarded thread with fault reports turned
// off. The throw poisons the registry, and the join hands the fault back as an error instead of a
// value.
void poison(CancelRegistry& registry) {
  vesko::ThreadOptions quiet;
  quiet.report_faults = false;
  auto thread = vesko::spawn_guarded_thread(quiet, [&] {
    registry.with_lock([](CancelRegistry::Map&) { throw std::runtime_error("job fault"); });
  });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join().has_value());
}

TEST(PoisonedRegistries, CancelCommandsFailAndJobsReadNotCancelled) {
  auto built = make_builder().build(default_app_context());
  ASSERT_TRUE(built.has_value());
  vesko::App& app = *built;
  // Both flags hold true before the poison, so the reads below show a poisoned registry answering
  // false over a stored true.
  ASSERT_TRUE(CONVERSION_CANCEL_FLAGS().cancel("site.las"));
  ASSERT_TRUE(CLASSIFICATION_CANCEL_FLAGS().cancel("site.las"));
  poison(CONVERSION_CANCEL_FLAGS());

  ConversionProgressSink conversion(app.handle(), "site.las");
  // The sink answers from its own fresh stop, so it reads not cancelled whatever the registry
  // holds.
  EXPECT_FALSE(conversion.is_cancelled());
  auto cancel = testing_support::call(app, "cancel_conversion", {{"inputPath", "site.las"}});
  ASSERT_TRUE(cancel.has_value());
  // The poisoned registry refuses the write, and the command reports that as a failure.
  EXPECT_FALSE(cancel->ok);
  EXPECT_EQ(cancel->value, "Failed to set cancel flag");

  // The other registry is not affected.
  EXPECT_TRUE(is_classification_cancelled("site.las"));
  // A cancel of another key still goes through, so the classification registry takes writes.
  auto other = testing_support::call(app, "cancel_classification", {{"inputPath", "x"}});
  ASSERT_TRUE(other && other->ok);

  poison(CLASSIFICATION_CANCEL_FLAGS());
  ClassificationProgressSink classification(app.handle(), "site.las");
  EXPECT_FALSE(classification.is_cancelled());
  // The flag that the cancel above set on "x" now reads false, because reads of a poisoned
  // registry answer false.
  EXPECT_FALSE(is_classification_cancelled("x"));
  auto refused = testing_support::call(app, "cancel_classification", {{"inputPath", "x"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Failed to set cancel flag");
}

}  // namespace
}  // namespace tvx::app
