// Cancelling a classification while it runs: the page's cancel_classification
// arrives from another thread at a chosen progress event, and the run must end
// with "Classification cancelled" before its next phase, leaving no output
// file and an older one at the output path as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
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
// arrives, another thread cancels the job through the command surface, and the
// job thread goes on only once the cancel has been answered.
Outcome classify_cancelling_at(vesko::App& app, const std::string& trigger,
                               const std::string& output) {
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
          if (!fired && !trigger.empty() && message.rfind(trigger, 0) == 0) fired = fire = true;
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
  };
  vesko::App app = started_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const fs::path folder = work_dir() / ("cancelled-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string output = (folder / "out.copc.laz").string();
    std::ofstream(output) << "older";
    const Outcome run = classify_cancelling_at(app, c.trigger, output);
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
