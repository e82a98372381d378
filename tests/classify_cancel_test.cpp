// Cancelling a classification while it runs: the page's cancel_classification
// arrives from another thread at a chosen progress event, and the run must end
// with "Classification cancelled" before its next phase, leaving no output
// file and an older one at the output path as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "app/progress.hpp"
#include "app/run.hpp"
#include "app/test_support.hpp"
#include "classify/testing/scene.hpp"

namespace tvx::classify {
namespace {

namespace fs = std::filesystem;
using app::testing_support::call;
using vesko::Json;

fs::path work_dir() {
  const fs::path dir = fs::path(TVX_BINARY_DIR) / "classify_cancel_files";
  fs::create_directories(dir);
  return dir;
}

struct Survey {
  std::string path;
  ClassificationModel model;
};

// A survey large enough that the classify-and-write pass reports several
// times (every 50,000 points) before it ends.
const Survey& survey() {
  static const Survey s = [] {
    scene::Options options;
    options.ground_spacing = 0.25;
    Survey out;
    // ctest runs each test in its own process, possibly side by side.
    out.path = (work_dir() / ("survey-" + std::to_string(::getpid()) + ".copc.laz")).string();
    auto written = scene::write_copc(options, out.path);
    EXPECT_TRUE(written.has_value());
    EXPECT_GT(written->points, 150'000u);
    out.model = scene::model(options).value();
    return out;
  }();
  return s;
}

vesko::App started_app() {
  auto app = app::make_builder().build(app::default_app_context());
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

struct Outcome {
  std::optional<vesko::Answer> answer;
  std::vector<std::string> messages;
};

// Runs the classification; when an event whose message starts with `trigger`
// (and, unless `percent` is negative, whose percent is that) arrives, another
// thread cancels the job through the command surface, and the job thread goes
// on only once the cancel has been answered.
Outcome classify_cancelling_at(vesko::App& app, const std::string& trigger,
                               const std::string& output, int percent = -1) {
  Outcome run;
  std::mutex mutex;
  bool fired = false;
  const std::string key = survey().path;
  const auto id =
      app.handle().listen("classification-progress", [&](const std::string&, const Json& payload) {
        const std::string message = payload["message"].get<std::string>();
        bool fire = false;
        {
          std::lock_guard lock(mutex);
          run.messages.push_back(message);
          if (!fired && !trigger.empty() && message.rfind(trigger, 0) == 0 &&
              (percent < 0 || payload["percent"] == percent)) {
            fired = fire = true;
          }
        }
        if (fire) {
          std::thread canceller([&] {
            auto cancelled = call(app, "cancel_classification", {{"inputPath", key}});
            ASSERT_TRUE(cancelled.has_value());
            EXPECT_TRUE(cancelled->ok);
          });
          canceller.join();
        }
      });
  Json request = Json::parse(scene::request_json(survey().model, key, output));
  run.answer = call(app, "classify_from_model", request);
  app.handle().unlisten(id);
  return run;
}

TEST(ClassifyCancel, AtEachPhaseTheRunStopsBeforeTheNext) {
  struct Case {
    std::string trigger;
    std::string last_message;  // the last event the page sees
    int percent = -1;
  };
  const Case cases[] = {
      // Before the pole search.
      {"Transforming feature coordinates...", "Transforming feature coordinates..."},
      // During the pole search: the check before the first pole.
      {"Phase 1: Classifying poles...", "Phase 1: Classifying poles..."},
      // Between the pole search and the wire index.
      {"Phase 1 complete: ", "Phase 1 complete: "},
      // At the start of the pass, and in the middle of it: no further
      // progress, no "done".
      {"Phase 2: Streaming ", "Phase 2: Streaming "},
      {"Classifying & writing: 0.1M", "Classifying & writing: 0.1M"},
      // Once the last point is written, before the output is saved.
      {"Classifying & writing: ", "Classifying & writing: ", 95},
  };
  vesko::App app = started_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const fs::path folder = work_dir() / ("cancelled-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string output = (folder / "out.copc.laz").string();
    std::ofstream(output) << "older";
    const Outcome run = classify_cancelling_at(app, c.trigger, output, c.percent);
    ASSERT_TRUE(run.answer.has_value());
    EXPECT_FALSE(run.answer->ok);
    EXPECT_EQ(run.answer->value, Json("Classification cancelled"));
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back().rfind(c.last_message, 0), 0u) << run.messages.back();
    // Only the older file, as it was: no partial output beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::file_size(output), 5u);
  }
}

// One cancel, answered while a run has written its last point; then a second
// run of the same file starts, and clears the entry the two share, before the
// first looks at its cancel again. The first still ends "Classification
// cancelled" and leaves the older output as it was; the second saves its own.
TEST(ClassifyCancel, ACancelAnsweredBeforeAnotherRunStartsStillEndsTheFirst) {
  vesko::App app = started_app();
  const std::string key = survey().path;
  const fs::path folder = work_dir() / ("window-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string first = (folder / "first.copc.laz").string();
  const std::string second = (folder / "second.copc.laz").string();
  std::ofstream(first) << "older";

  std::mutex mutex;
  std::condition_variable cv;
  int stage = 0;  // 1: the first run waits in its report; 2: it goes on
  const auto id =
      app.handle().listen("classification-progress", [&](const std::string&, const Json& payload) {
        std::unique_lock lock(mutex);
        if (stage != 0 || payload["percent"] != 95) return;
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
      });
  app::testing_support::PendingCall run_first(
      app, "classify_from_model", Json::parse(scene::request_json(survey().model, key, first)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return stage == 1; }));
  }
  auto cancelled = call(app, "cancel_classification", {{"inputPath", key}});
  EXPECT_TRUE(cancelled && cancelled->ok);
  app::testing_support::PendingCall run_second(
      app, "classify_from_model", Json::parse(scene::request_json(survey().model, key, second)));
  // The second run's start sets the shared entry back to "not cancelled".
  while (app::is_classification_cancelled(key)) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    stage = 2;
    cv.notify_all();
  }
  const auto answer_first = run_first.wait();
  const auto answer_second = run_second.wait();
  app.handle().unlisten(id);
  ASSERT_TRUE(answer_first.has_value());
  EXPECT_EQ(answer_first->value, Json("Classification cancelled"));
  EXPECT_EQ(fs::file_size(first), 5u);
  ASSERT_TRUE(answer_second.has_value());
  EXPECT_EQ(answer_second->value, Json(second));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// A cancel sent before the job starts is cleared by the start; the entry of a
// cancelled job is removed, so the next run of the same file completes.
TEST(ClassifyCancel, EarlierCancelsDoNotStopALaterRun) {
  vesko::App app = started_app();
  auto early = call(app, "cancel_classification", {{"inputPath", survey().path}});
  ASSERT_TRUE(early.has_value());
  const std::string output =
      (work_dir() / ("after-cancel-" + std::to_string(::getpid()) + ".copc.laz")).string();
  const Outcome first = classify_cancelling_at(app, "", output);
  ASSERT_TRUE(first.answer.has_value());
  EXPECT_EQ(first.answer->value, Json(output));
  EXPECT_EQ(first.messages.back(), "Classification complete");

  const Outcome cancelled = classify_cancelling_at(app, "Phase 1 complete: ", output);
  EXPECT_EQ(cancelled.answer->value, Json("Classification cancelled"));
  const Outcome again = classify_cancelling_at(app, "", output);
  EXPECT_EQ(again.answer->value, Json(output));
  EXPECT_GT(fs::file_size(output), 0u);
}

}  // namespace
}  // namespace tvx::classify
