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
#include "app/job_slots.hpp"
#include "app/run.hpp"
#include "app/test_support.hpp"
#include "common/cpu_budget.hpp"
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

// Jobs beyond the bound wait their turn, and neither the running nor the
// waiting ones keep the quick commands from an answer: on four cores (four
// workers, one job at a time) six jobs are started and the running one is
// held inside its first report, and still each quick command is answered.
// A cancel of a waiting job ends it before it starts: a conversion's only
// event is its final "cancelled" one, a classification sends none.
TEST(JobCommands, QuickCommandsAreAnsweredWhileJobsRunAndWait) {
  tvx::set_usable_cores(4);
  testing::TempDir dir;
  const auto grid = dir / "grid.las";
  testing::write_las(grid, 1, 3000, testing::grid_point);
  std::vector<std::string> inputs;
  for (int i = 0; i < 6; ++i) {
    inputs.push_back((dir / ("in" + std::to_string(i) + ".las")).string());
    std::filesystem::create_hard_link(grid, inputs.back());
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool go_on = false;
  // However the test ends, the held job goes on before the application,
  // which waits for it, is dropped.
  struct GoOn {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& go_on;
    ~GoOn() {
      std::lock_guard lock(mutex);
      go_on = true;
      cv.notify_all();
    }
  };
  std::set<std::string> reading;
  std::map<std::string, std::vector<vesko::Json>> events;
  std::size_t classification_events = 0;
  vesko::App application = started_app();
  GoOn release{mutex, cv, go_on};
  auto id = application.handle().listen("conversion-progress",
                                        [&](const std::string&, const vesko::Json& payload) {
                                          std::unique_lock lock(mutex);
                                          events[payload["file"]].push_back(payload);
                                          if (payload["status"] != "reading") return;
                                          reading.insert(payload["file"].get<std::string>());
                                          cv.notify_all();
                                          cv.wait(lock, [&] { return go_on; });
                                        });
  auto classify_id = application.handle().listen("classification-progress",
                                                 [&](const std::string&, const vesko::Json&) {
                                                   std::lock_guard lock(mutex);
                                                   ++classification_events;
                                                 });

  std::vector<std::unique_ptr<app::testing_support::PendingCall>> jobs;
  for (int i = 0; i < 5; ++i) {
    const std::string out = (dir / ("out" + std::to_string(i) + ".copc.laz")).string();
    jobs.push_back(std::make_unique<app::testing_support::PendingCall>(
        application, "convert_file", vesko::Json{{"inputPath", inputs[i]}, {"outputPath", out}}));
  }
  auto wait_for_waiting = [](std::size_t n) {
    for (int waited = 0; waited < 60'000 && app::long_job_slots().waiting() < n; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // The conversions' tasks start side by side, in no set order: whichever
  // takes the turn is held, and the classification (whose input is no COPC
  // file, so that it could only fail if it ran) comes once the others wait.
  std::string held;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !reading.empty(); }));
    held = *reading.begin();
  }
  wait_for_waiting(4);
  vesko::Json request = app::testing_support::empty_classify_request();
  request["inputPath"] = inputs[5];
  request["outputPath"] = (dir / "classified.copc.laz").string();
  app::testing_support::PendingCall classification(application, "classify_from_model",
                                                   {{"input", request}});
  wait_for_waiting(5);
  EXPECT_EQ(app::long_job_slots().running(), 1u);
  EXPECT_EQ(app::long_job_slots().waiting(), 5u);
  const int cancelled = inputs[4] == held ? 3 : 4;

  auto epsg = call(application, "validate_epsg", {{"code", 4326}});
  ASSERT_TRUE(epsg && epsg->ok);
  EXPECT_EQ(epsg->value["valid"], true);
  auto file = call(application, "validate_file", {{"path", grid.string()}});
  ASSERT_TRUE(file && file->ok);
  EXPECT_EQ(file->value["pointCount"], 3000);
  auto url = call(application, "get_file_serve_url", {{"path", grid.string()}});
  EXPECT_TRUE(url && url->ok);
  auto cancel = call(application, "cancel_conversion", {{"inputPath", inputs[cancelled]}});
  EXPECT_TRUE(cancel && cancel->ok);
  auto cancel_classification =
      call(application, "cancel_classification", {{"inputPath", inputs[5]}});
  EXPECT_TRUE(cancel_classification && cancel_classification->ok);
  // Its wait ended, without a start.
  auto classified = classification.wait();
  ASSERT_TRUE(classified.has_value());
  EXPECT_FALSE(classified->ok);
  EXPECT_EQ(classified->value, "Classification cancelled");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reading.size(), 1u);
    go_on = true;
    cv.notify_all();
  }

  for (int i = 0; i < 5; ++i) {
    auto answer = jobs[i]->wait();
    ASSERT_TRUE(answer.has_value()) << i;
    if (i == cancelled) {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->value, "Conversion cancelled");
    } else {
      EXPECT_TRUE(answer->ok) << i << " " << answer->value;
    }
  }
  application.handle().unlisten(id);
  application.handle().unlisten(classify_id);
  std::lock_guard lock(mutex);
  ASSERT_EQ(events[inputs[cancelled]].size(), 1u) << events[inputs[cancelled]].front();
  const vesko::Json& only = events[inputs[cancelled]].front();
  EXPECT_EQ(only["status"], "cancelled");
  EXPECT_EQ(only["percent"], 0);
  EXPECT_EQ(only["message"], "Conversion cancelled");
  EXPECT_EQ(classification_events, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / ("out" + std::to_string(cancelled) + ".copc.laz")));
  EXPECT_FALSE(std::filesystem::exists(dir / "classified.copc.laz"));
  tvx::set_usable_cores(0);
}

// Two runs of one input and one cancel, as two tabs of the page can send
// them: the cancel reaches the first run while it writes, then a second run
// of the same input starts and clears the shared entry before the first has
// ended. The first still answers "Conversion cancelled" and saves nothing;
// the second saves every point.
TEST(ConvertCommand, ACancelledRunSavesNothingWhenAnotherRunOfItsInputStarts) {
  testing::TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 150000, testing::grid_point);
  const std::string key = input.string();
  const std::string first = (dir / "o1.copc.laz").string();
  const std::string second = (dir / "o2.copc.laz").string();
  vesko::App application = started_app();

  // 0: first run writing; 1: it waits for the cancel; 2: cancelled; 3: it
  // waits for the second run to start; 4: started.
  int stage = 0;
  std::mutex mutex;
  std::condition_variable cv;
  auto wait_for = [&](std::unique_lock<std::mutex>& lock, int s) {
    cv.wait(lock, [&] { return stage >= s; });
  };
  auto advance = [&](int s) {
    stage = s;
    cv.notify_all();
  };
  // Only the first run reaches these stages: the second starts after them.
  auto id = application.handle().listen(
      "conversion-progress", [&](const std::string&, const vesko::Json& payload) {
        if (payload["message"] != "Writing COPC...") return;
        const auto processed = payload["pointsProcessed"].get<std::uint64_t>();
        std::unique_lock lock(mutex);
        if (stage == 0 && processed >= 1000) {
          advance(1);
          wait_for(lock, 2);
        } else if (stage == 2 && processed >= 50000) {
          // The cancel has stopped the input's reading by now; the window's
          // points are still being handed out.
          advance(3);
          wait_for(lock, 4);
        }
      });

  std::optional<vesko::Answer> answer_first, answer_second;
  std::thread run_first([&] {
    answer_first = call(application, "convert_file", {{"inputPath", key}, {"outputPath", first}});
  });
  std::thread run_second;
  {
    std::unique_lock lock(mutex);
    wait_for(lock, 1);
  }
  auto cancelled = call(application, "cancel_conversion", {{"inputPath", key}});
  EXPECT_TRUE(cancelled && cancelled->ok);
  {
    std::unique_lock lock(mutex);
    advance(2);
    wait_for(lock, 3);
  }
  run_second = std::thread([&] {
    answer_second = call(application, "convert_file", {{"inputPath", key}, {"outputPath", second}});
  });
  // The second run's start sets the shared entry back to "not cancelled".
  while (app::CONVERSION_CANCEL_FLAGS().is_cancelled(key)) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    advance(4);
  }
  run_first.join();
  run_second.join();
  application.handle().unlisten(id);

  ASSERT_TRUE(answer_first.has_value());
  EXPECT_FALSE(answer_first->ok);
  EXPECT_EQ(answer_first->value, "Conversion cancelled");
  ASSERT_TRUE(answer_second.has_value());
  ASSERT_TRUE(answer_second->ok) << answer_second->value;
  EXPECT_EQ(answer_second->value, second);
  auto saved = copc::CopcReader::open(second);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->header().number_of_points, 150000u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"grid.las", "o2.copc.laz"}));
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
