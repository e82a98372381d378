#pragma once
// Ending the process on Ctrl-C, SIGTERM, SIGHUP, any other signal that would
// end it, or the close of its window without leaving half-written outputs
// behind.

#include <cstdint>

namespace tvx::app {

// From now on a write to a closed pipe or socket, or past the file-size limit
// (ulimit -f), fails with EPIPE or EFBIG like any other failed write instead
// of ending the process (SIGPIPE and SIGXFSZ are ignored): the writer decides
// what the failure means. Programs the process starts inherit this.
void treat_failed_writes_as_errors();

// treat_failed_writes_as_errors(); and from now on every signal whose default
// action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the
// real-time signals) removes the temporary file of every running job
// (leaving whatever was at each output path as it was) and then ends the
// process by that same signal. The faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGSYS, SIGTRAP) are left alone. A signal that already has an
// action of its own when this runs keeps it: one the process was started
// with ignored (nohup) stays ignored. (The window's web engine later takes
// SIGUSR1 for itself.)
void end_cleanly_on_signals();

// How many outputs the process's jobs have saved so far.
std::uint64_t saved_outputs();

// Gives every running job up: removes its temporary file and keeps it from
// saving its output from now on, leaving whatever is at each output path as
// it was. Answers saved_outputs() as it stood then: a job that had saved its
// output had done its work, and is not given up. For a process about to end;
// call it from an ordinary thread.
std::uint64_t give_up_jobs();

// give_up_jobs(), then ends the process with `exit_code` at once: those jobs
// are never waited for, so none of them finishes after the user has gone.
// Call it from an ordinary thread.
[[noreturn]] void end_process_giving_up_jobs(int exit_code);

}  // namespace tvx::app
