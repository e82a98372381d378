#pragma once
// Ending the command-line process on Ctrl-C, SIGTERM or SIGHUP without
// leaving half-written outputs behind.

namespace tvx::app {

// From now on, SIGINT, SIGTERM and SIGHUP remove the temporary file of every
// running job (leaving whatever was at each output path as it was) and then
// end the process by that same signal.
void end_cleanly_on_signals();

}  // namespace tvx::app
