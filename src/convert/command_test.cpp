// convert_file and cancel_conversion inside one process, as the page drives
// them: a cancel sent from another thread while the job scans or writes ends
// the job with "Conversion cancelled" and a "cancelled" final event.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/commands/convert.hpp"
#include "app/run.hpp"
#include "app/test_support.hpp"
#include "convert/test_support.hpp"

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

  for (const std::string phase : {"Scanning bounds...", "Writing COPC..."}) {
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
          if (payload["message"] == phase && payload["pointsProcessed"] == 1000) {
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
    ASSERT_TRUE(answer.has_value()) << phase;
    EXPECT_FALSE(answer->ok) << phase;
    EXPECT_EQ(answer->value, "Conversion cancelled") << phase;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_NE(events[i]["status"], "done") << phase;
    }
    const vesko::Json& last = events.back();
    EXPECT_EQ(last["status"], "cancelled") << phase;
    EXPECT_EQ(last["percent"], 0) << phase;
    EXPECT_EQ(last["message"], "Conversion cancelled") << phase;
    // The registry entry is gone: a later job of the same input is not cancelled.
    EXPECT_FALSE(app::CONVERSION_CANCEL_FLAGS().is_cancelled(input.string()));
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
