/*
 * Assembles the application and runs a front end's event loop. make_builder registers the
 * plug-ins, the setup hook and the command handler. run then builds the context on a separate
 * thread with a large stack, builds the application from it, and hands control to the front end.
 * Any fault along the way ends the process through fatal. run_to_the_end wraps the front end so
 * that the process ends as soon as its loop does.
 */
#include "app/run.hpp"

#include "app/dispatch.hpp"
#include "app/serve_url.hpp"
#include "app/signals.hpp"
#include "framework/thread.hpp"

namespace tvx::app {

vesko::Context default_app_context() {
  vesko::Context context;
  context.identifier = "com.tervanolix.desktop";
  context.product_name = "Tervanolix";
  context.version = "0.1.0";
  vesko::WindowConfig main;
  main.label = "main";
  main.title = "Tervanolix";
  context.windows.push_back(main);
  return context;
}

vesko::Builder make_builder() {
  vesko::Builder builder;
  builder.plugin(vesko::dialog_plugin());
  builder.plugin(vesko::fs_plugin());
  builder.setup(start_file_server);
  builder.invoke_handler(dispatch_command);
  return builder;
}

int run(vesko::FrontEnd& front_end, const ContextFactory& make_context) {
  vesko::Builder builder = make_builder();

  vesko::ThreadOptions options;
  options.name = "generated vesko context creation";
  // Matches the 8 MiB named in the fatal message below.
  options.stack_size = 8 * 1024 * 1024;
  // The fault is reported below in the start-up's own words, once.
  options.report_faults = false;
  auto thread = vesko::spawn_guarded_thread(options, [&make_context] { return make_context(); });
  if (!thread) vesko::fatal("unable to create thread with 8MiB stack: " + thread.error());
  auto context = thread->join();
  // A fault inside the factory reaches here as an empty result. The stack size above keeps a large
  // context within limits.
  if (!context) vesko::fatal("the generated Vesko `Context` panicked during creation");

  auto app = builder.build(std::move(*context));
  if (!app) vesko::fatal("error while running vesko application: " + app.error().message);
  return app->run(front_end);
}

namespace {

// Ends the process from inside the application's run, before the application
// is torn down: that teardown would wait for every running job.
class EndsWithTheProcess final : public vesko::FrontEnd {
 public:
  explicit EndsWithTheProcess(vesko::FrontEnd& inner) : inner_(inner) {}
  // The inner loop's exit code goes straight to the process exit, so the application is never
  // destroyed.
  int run(vesko::App& app) override { end_process_giving_up_jobs(inner_.run(app)); }

 private:
  vesko::FrontEnd& inner_;
};

}  // namespace

void run_to_the_end(vesko::FrontEnd& front_end, const ContextFactory& make_context) {
  end_cleanly_on_signals();
  EndsWithTheProcess whole(front_end);
  // Reached only if run returns. It ends the process with run's code, as [[noreturn]] requires.
  end_process_giving_up_jobs(run(whole, make_context));
}

}  // namespace tvx::app
