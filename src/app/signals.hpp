#pragma once
// Ending the process on Ctrl-C, SIGTERM, SIGHUP or the close of its window
// without leaving half-written outputs behind.

namespace tvx::app {

// From now on, SIGINT, SIGTERM and SIGHUP remove the temporary file of every
// running job (leaving whatever was at each output path as it was) and then
// end the process by that same signal. A signal that the process was started
// with ignored (nohup) stays ignored.
void end_cleanly_on_signals();

// Removes the temporary file of every running job (leaving whatever was at
// each output path as it was) and ends the process with `exit_code` at once:
// those jobs are given up, never waited for, so none of them finishes after
// the user has gone. Call it from an ordinary thread.
[[noreturn]] void end_process_giving_up_jobs(int exit_code);

}  // namespace tvx::app
