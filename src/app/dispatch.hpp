#pragma once
// The application's one command handler.

#include "framework/vesko.hpp"

namespace tvx::app {

// Takes over a page call. Answers true when the name is one of the seven
// commands (whatever then becomes of the call), false otherwise, in which case
// the framework answers "Command {name} not found". get_file_serve_url is
// answered at once; the others run as tasks on the asynchronous task run time,
// convert_file and classify_from_model each on a thread of its own there.
bool dispatch_command(vesko::Invoke invoke);

}  // namespace tvx::app
