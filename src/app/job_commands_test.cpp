// The job commands inside one process, as the page drives them: a cancel sent
// from another thread while a conversion scans or writes ends it with
// "Conversion cancelled" and a "cancelled" final event, and a job thread that
// faults still ends its registry entry and leaves no file behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands/convert.hpp"
#include "app/run.hpp"
#include "app/test_support.hpp"
#include "convert/test_support.hpp"
#include "copc/reader.hpp"

namespace tvx::convert {
namespace {

using app::testing_support::call;

vesko::App started_app() {
  auto a = app::make_builder().build(app::default_app_context());
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(a->run_setup().has_value());
  return std::move(*a);
}

TEST(ConvertCommand, CancelFromAnotherThreadInEachPhase) {
  testing::TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 30000, testing::grid_point);
  vesko::App application = started_app();

  struct Phase {
    std::string message;   // the start of the event's message
    bool at_1000 = false;  // and 1,000 points processed
  };
  // Also once the points are written: while the run completes and verifies,
  // before it saves its output.
  for (const Phase& phase : {Phase{"Scanning bounds...", true}, Phase{"Writing COPC...", true},
                             Phase{"Conversion complete"}, Phase{"verify: read "}}) {
    std::mutex mutex;
    std::condition_variable cv;
    bool asked = false;
    bool cancelled = false;
    std::vector<vesko::Json> events;
    // The job waits inside its progress report until the page's cancel has
    // been answered, so the flag lands in the phase under test.
    auto id = application.handle().listen(
        "conversion-progress", [&](const std::string&, const vesko::Json& payload) {
          std::unique_lock lock(mutex);
          events.push_back(payload);
          const std::string message = payload["message"].is_string() ? payload["message"] : "";
          if (!asked && message.starts_with(phase.message) &&
              (!phase.at_1000 || payload["pointsProcessed"] == 1000)) {
            asked = true;
            cv.notify_all();
            cv.wait(lock, [&] { return cancelled; });
          }
        });
    std::thread page([&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return asked; });
      lock.unlock();
      auto answer = call(application, "cancel_conversion", {{"inputPath", input.string()}});
      EXPECT_TRUE(answer && answer->ok);
      lock.lock();
      cancelled = true;
      cv.notify_all();
    });
    auto answer =
        call(application, "convert_file",
             {{"inputPath", input.string()}, {"outputPath", (dir / "out.copc.laz").string()}});
    page.join();
    application.handle().unlisten(id);
    const std::string& what = phase.message;
    ASSERT_TRUE(answer.has_value()) << what;
    EXPECT_FALSE(answer->ok) << what;
    EXPECT_EQ(answer->value, "Conversion cancelled") << what;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    for (const vesko::Json& e : events) {
      EXPECT_NE(e["message"], "Saved to " + (dir / "out.copc.laz").string()) << what;
    }
    const vesko::Json& last = events.back();
    EXPECT_EQ(last["status"], "cancelled") << what;
    EXPECT_EQ(last["percent"], 0) << what;
    EXPECT_EQ(last["message"], "Conversion cancelled") << what;
    // Nothing saved, nothing left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << what;
    // The registry entry is gone: a later job of the same input is not cancelled.
    EXPECT_FALSE(app::CONVERSION_CANCEL_FLAGS().is_cancelled(input.string()));
  }
}

// One cancel, answered while a run has written every point and reports
// "Conversion complete"; then a second run of the same input starts, and
// clears the entry the two share, before the first looks at its cancel
// again. The first still ends "Conversion cancelled" and saves nothing; the
// second saves every point.
TEST(ConvertCommand, ACancelAnsweredBeforeAnotherRunStartsStillEndsTheFirst) {
  testing::TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 30000, testing::grid_point);
  const std::string key = input.string();
  const std::string first = (dir / "o1.copc.laz").string();
  const std::string second = (dir / "o2.copc.laz").string();
  vesko::App application = started_app();

  std::mutex mutex;
  std::condition_variable cv;
  int stage = 0;  // 1: the first run waits in its report; 2: it goes on
  auto id = application.handle().listen(
      "conversion-progress", [&](const std::string&, const vesko::Json& payload) {
        std::unique_lock lock(mutex);
        if (stage != 0 || payload["message"] != "Conversion complete") return;
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
      });
  app::testing_support::PendingCall run_first(application, "convert_file",
                                              {{"inputPath", key}, {"outputPath", first}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return stage == 1; }));
  }
  auto cancelled = call(application, "cancel_conversion", {{"inputPath", key}});
  EXPECT_TRUE(cancelled && cancelled->ok);
  app::testing_support::PendingCall run_second(application, "convert_file",
                                               {{"inputPath", key}, {"outputPath", second}});
  // The second run's start sets the shared entry back to "not cancelled".
  while (app::CONVERSION_CANCEL_FLAGS().is_cancelled(key)) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    stage = 2;
    cv.notify_all();
  }
  auto answer_first = run_first.wait();
  auto answer_second = run_second.wait();
  application.handle().unlisten(id);

  ASSERT_TRUE(answer_first.has_value());
  EXPECT_FALSE(answer_first->ok);
  EXPECT_EQ(answer_first->value, "Conversion cancelled");
  ASSERT_TRUE(answer_second.has_value());
  ASSERT_TRUE(answer_second->ok) << answer_second->value;
  auto saved = copc::CopcReader::open(second);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->header().number_of_points, 30000u);
  EXPECT_FALSE(std::filesystem::exists(first));
}

// Whether a registry holds an entry for key at all (a present "not
// cancelled" entry reads like a missing one through is_cancelled).
bool has_entry(app::CancelRegistry& registry, const std::string& key) {
  bool present = false;
  registry.with_lock([&](app::CancelRegistry::Map& flags) { present = flags.count(key) != 0; });
  return present;
}

// A job thread that faults mid-run: the command answers the fault, and still
// ends the job's registry entry and removes the job's temporary output.
TEST(JobCommands, AFaultingJobThreadEndsItsEntryAndLeavesNoFile) {
  testing::TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 3000, testing::grid_point);
  vesko::App application = started_app();
  struct Case {
    const char* command;
    const char* event;
    vesko::Json args;
    std::string panic;
    app::CancelRegistry& registry;
  };
  const std::string out = (dir / "out.copc.laz").string();
  vesko::Json classify_request = app::testing_support::empty_classify_request();
  classify_request["inputPath"] = input.string();
  classify_request["outputPath"] = out;
  const Case cases[] = {
      {"convert_file",
       "conversion-progress",
       {{"inputPath", input.string()}, {"outputPath", out}},
       "Conversion thread panicked",
       app::CONVERSION_CANCEL_FLAGS()},
      {"classify_from_model",
       "classification-progress",
       {{"input", classify_request}},
       "Classification thread panicked",
       app::CLASSIFICATION_CANCEL_FLAGS()},
  };
  for (const Case& c : cases) {
    // Not a std::exception: event delivery lets it through, and the job's
    // thread faults inside its first progress report.
    auto id = application.handle().listen(c.event,
                                          [](const std::string&, const vesko::Json&) { throw 42; });
    auto answer = call(application, c.command, c.args);
    application.handle().unlisten(id);
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, c.panic);
    EXPECT_FALSE(has_entry(c.registry, input.string())) << c.command;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"grid.las"}) << c.command;
  }
}

TEST(ConvertCommand, DefaultOutputPaths) {
  struct Case {
    const char* input;
    const char* output;
  };
  for (const Case& c :
       {Case{"/scans/site.las", "/scans/site.copc.laz"},
        Case{"/scans/site.copc.las", "/scans/site.copc.laz"},
        Case{"/scans/A.COPC.laz", "/scans/A.COPC.copc.laz"},
        Case{"/scans/a.copc.copc.las", "/scans/a.copc.copc.laz"},
        Case{"/scans/site", "/scans/site.copc.laz"}, Case{"/scans/.las", "/scans/.las.copc.laz"},
        Case{"site.las", "site.copc.laz"}, Case{"/scans/..", "/scans/.copc.laz"},
        Case{"/", "/.copc.laz"}}) {
    EXPECT_EQ(app::default_output_path(c.input).string(), c.output) << c.input;
  }
}

}  // namespace
}  // namespace tvx::convert
