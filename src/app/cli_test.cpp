/*
 * Tests CliFrontEnd by building an app around a hand-written invoke handler, running the front end
 * into a temporary file and reading back what it printed. The tests check that events come before
 * the answer, one line each, and check the exit statuses for a result, an error answer, a dropped
 * call and an unknown command.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "app/cli.hpp"

namespace tvx::app {
namespace {

std::string run_front_end(vesko::InvokeHandler handler, const std::string& command, int& status) {
  vesko::Builder builder;
  builder.invoke_handler(std::move(handler));
  auto app = builder.build(vesko::Context());
  EXPECT_TRUE(app.has_value());
  // Output goes to a temporary file so that it can be rewound and read whole after run returns.
  std::FILE* out = std::tmpfile();
  // The argument n is what the first test echoes back under "a".
  CliFrontEnd fe(command, vesko::Json{{"n", 1}}, out);
  status = app->run(fe);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  std::fclose(out);
  return text;
}

TEST(CliFrontEnd, PrintsEventsThenTheAnswerOneLineEach) {
  int status = -1;
  std::string out = run_front_end(
      [](vesko::Invoke inv) {
        vesko::AppHandle app = inv.app;
        // The handler returns true at once, and the spawned task emits and answers later. The
        // "late" event comes after resolve, when the front end has stopped printing, so it must
        // not appear.
        app.spawn([inv] {
          (void)inv.app.emit("conversion-progress",
                             vesko::Json{{"file", "a"}, {"percent", 0}, {"message", nullptr}});
          (void)inv.app.emit("other", "text with \"quotes\"\n");
          inv.responder.resolve(vesko::Json{{"z", 1}, {"a", inv.args["n"]}});
          // Sent after the answer: not part of this call's output.
          (void)inv.app.emit("late", 1);
        });
        return true;
      },
      "job", status);
  EXPECT_EQ(status, 0);
  // The expected text pins the exact escaping of the quotes and newline in the payload.
  EXPECT_EQ(out,
            "{\"event\":\"conversion-progress\",\"payload\":{\"file\":\"a\",\"percent\":0,"
            "\"message\":null}}\n"
            "{\"event\":\"other\",\"payload\":\"text with \\\"quotes\\\"\\n\"}\n"
            "{\"result\":{\"z\":1,\"a\":1}}\n");
}

TEST(CliFrontEnd, ErrorAnswersAndDroppedCallsExitOne) {
  int status = -1;
  std::string out = run_front_end(
      [](vesko::Invoke inv) {
        inv.responder.reject("File not found: x");
        return true;
      },
      "job", status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "{\"error\":\"File not found: x\"}\n");

  // A task that faults drops its call; the command line says so instead of
  // waiting forever.
  testing::internal::CaptureStderr();
  out = run_front_end(
      [](vesko::Invoke inv) {
        vesko::AppHandle app = inv.app;
        // The task throws without answering, so its call is dropped. The output must report the
        // missing answer, and the captured standard error must contain the fault.
        app.spawn([inv] { throw std::runtime_error("task fault"); });
        return true;
      },
      "job", status);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "{\"error\":\"Command job ended without an answer\"}\n");
  EXPECT_NE(err.find("panicked: task fault"), std::string::npos) << err;

  // A handler returning false leaves the call unhandled. The app answers "Command job not found",
  // and the exit status is 1.
  out = run_front_end([](vesko::Invoke) { return false; }, "job", status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "{\"error\":\"Command job not found\"}\n");
}

}  // namespace
}  // namespace tvx::app
