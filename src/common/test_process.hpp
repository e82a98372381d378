#pragma once
// For tests that run a program of their own: waiting for its end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tvx::testing {

// The wait status of the child; one still running after two minutes is killed
// and reported as a failure.
inline int wait_for_end(pid_t pid) {
  int status = 0;
  for (int waited_ms = 0; waited_ms < 120'000; waited_ms += 50) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::usleep(50'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child process did not end";
  return status;
}

}  // namespace tvx::testing
