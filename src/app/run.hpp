#pragma once
// The process entry: assembles the application and runs a front end's event loop.

#include <functional>

#include "framework/vesko.hpp"

namespace tvx::app {

// Builds the application context fixed at build time.
using ContextFactory = std::function<vesko::Context()>;

// The context of this build until the generated configuration lands: the
// identity and window "main", no access tables (every "plugin:" call refused).
vesko::Context default_app_context();

// The application builder in start-up order: dialog plug-in, file-access
// plug-in, the setup hook start_file_server, the handler dispatch_command.
vesko::Builder make_builder();

// Start-up in order: dialog plug-in, file-access plug-in, the setup hook that
// starts the file server, the handler dispatch_command, the context built on
// the thread "generated vesko context creation" (8 MiB stack); then the
// front end's event loop. Answers the front end's exit code. A fault while the
// context is built prints "the generated Vesko `Context` panicked during
// creation" and exits 101; a failed build prints "error while running vesko
// application: {error}" and exits 101.
int run(vesko::FrontEnd& front_end, const ContextFactory& make_context = default_app_context);

// run() for a front end whose end is the end of the program (the window, the
// page served to a browser). SIGINT, SIGTERM and SIGHUP end it as they end
// `invoke` (end_cleanly_on_signals); when its loop ends (the window was
// closed) the process exits with the loop's code at once, giving up jobs
// still running and removing their temporary files rather than letting them
// finish behind a window that has gone.
[[noreturn]] void run_to_the_end(vesko::FrontEnd& front_end, const ContextFactory& make_context);

}  // namespace tvx::app
