#include "app/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/staged_output.hpp"

namespace tvx::app {

namespace {

// Every signal whose default action ends the process and that comes from
// outside the program's own faults: a user, a timer, a resource limit.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

// The handler only passes the signal on: removing files takes a lock, which
// a handler must not. Libraries may have started threads of their own before
// main, so any thread can be the one interrupted.
int signal_pipe[2] = {-1, -1};

extern "C" void pass_signal_on(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void end_by(int sig) {
  (void)give_up_jobs();
  // Die by the signal itself, so the parent sees how the process ended.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

std::uint64_t saved_outputs() { return committed_staged_outputs(); }

std::uint64_t give_up_jobs() { return abandon_staged_outputs(); }

void end_process_giving_up_jobs(int exit_code) {
  (void)give_up_jobs();
  std::fflush(nullptr);
  // No destructors and no waiting: the job threads still hold their work.
  std::_Exit(exit_code);
}

void treat_failed_writes_as_errors() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void end_cleanly_on_signals() {
  treat_failed_writes_as_errors();
  if (signal_pipe[0] >= 0) return;
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) != 1) {
    }
    end_by(static_cast<unsigned char>(byte));
  }).detach();
  struct sigaction action {};
  action.sa_handler = pass_signal_on;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : ending_signals()) {
    // A signal ignored from the start stays ignored: `nohup tervanolix ...`
    // keeps running when its terminal goes. One that a library has taken for
    // itself stays its own.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace tvx::app
