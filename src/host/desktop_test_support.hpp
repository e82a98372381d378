#pragma once
// For the window's tests: an Xvfb server of the test's own, and waiting on the window's loop.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "host/desktop.hpp"

namespace tvx::host {

// An Xvfb server of our own, on the first free display number.
class VirtualDisplay {
 public:
  bool start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
      ::fcntl(fds[1], F_SETFD, 0);         // the server writes its display number here
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs `next` once `ready` holds, checked every 50 ms on the window's loop, or
// after `left_ms`.
inline void poll_until(DesktopControl& control, std::function<bool()> ready,
                       std::function<void()> next, int left_ms) {
  if (ready() || left_ms <= 0) {
    next();
    return;
  }
  control.after(
      50, [&control, ready, next, left_ms] { poll_until(control, ready, next, left_ms - 50); });
}

}  // namespace tvx::host
