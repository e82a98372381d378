/*
 * Drives run with a recording front end that runs the setup hook and then issues two commands
 * through the built application. The tests cover ordering, refusal by the default access tables,
 * exit-code pass-through, the exit message on a context fault, and building the context on its own
 * thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/run.hpp"
#include "app/test_support.hpp"

namespace tvx::app {
namespace {

struct RecordingFrontEnd : vesko::FrontEnd {
  std::vector<std::string> seen;
  int run(vesko::App& app) override {
    // The setup hook must succeed before commands are issued, or the URL command finds no managed
    // state.
    EXPECT_TRUE(app.run_setup().has_value());
    auto answer = testing_support::call(app, "get_file_serve_url", {{"path", "/p"}});
    seen.push_back(answer && answer->ok ? "url" : "no url");
    answer = testing_support::call(app, "plugin:dialog|open", vesko::Json::object());
    // On a refusal, the answer's value holds the refusal text.
    seen.push_back(answer ? answer->value.get<std::string>() : "none");
    return 7;
  }
};

TEST(Run, StartsTheFileServerBeforeTheFirstCommand) {
  RecordingFrontEnd fe;
  EXPECT_EQ(run(fe), 7);
  EXPECT_EQ(fe.seen,
            (std::vector<std::string>{"url", "Command plugin:dialog|open not allowed by ACL"}));
}

TEST(RunDeathTest, FaultWhileBuildingTheContextExits101WithOneLine) {
  // run starts threads, so the death test re-runs the binary instead of forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingFrontEnd fe;
  EXPECT_EXIT(
      run(fe,
          []() -> vesko::Context { throw std::runtime_error("window pattern does not compile"); }),
      testing::ExitedWithCode(101),
      testing::Eq("the generated Vesko `Context` panicked during creation\n"));
}

TEST(Run, ContextIsBuiltOnItsOwnThreadWithALargeStack) {
  RecordingFrontEnd fe;
  std::thread::id context_thread;
  EXPECT_EQ(run(fe,
                [&] {
                  context_thread = std::this_thread::get_id();
                  // More than the 2 MiB of an ordinary thread.
                  volatile char big[6 * 1024 * 1024];
                  big[0] = 1;
                  big[sizeof(big) - 1] = big[0];
                  return default_app_context();
                }),
            7);
  // The factory must run on a thread other than the caller's.
  EXPECT_NE(context_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tvx::app
