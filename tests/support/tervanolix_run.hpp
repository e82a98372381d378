#pragma once
// Runs the built `tervanolix` program as a user would, for the whole-program
// tests: exact arguments (no shell), standard input from a string, standard
// output and error captured, the exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tvx::testing {

struct ProgramRun {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

namespace detail {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh file of its own for each call, so tests run side by side never share one.
inline std::string temp_file(const std::string& contents) {
  char name[] = "/tmp/tvx_run_XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  if (!contents.empty()) {
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
  }
  ::close(fd);
  return name;
}

}  // namespace detail

// Starts tervanolix with exactly these arguments, standard input read from
// `stdin_path` and standard output on `stdout_fd`, and returns its process id
// at once; `prepare` runs in the child just before the program starts.
inline pid_t start_tervanolix(const std::vector<std::string>& args, const std::string& stdin_path,
                              int stdout_fd, const std::function<void()>& prepare = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open(stdin_path.c_str(), O_RDONLY);
  ::dup2(in, 0);
  ::dup2(stdout_fd, 1);
  ::close(stdout_fd);
  if (prepare) prepare();
  std::vector<char*> argv;
  std::string program = TVX_TERVANOLIX;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Runs tervanolix with exactly these arguments, feeding stdin_text.
inline ProgramRun run_tervanolix(const std::vector<std::string>& args,
                                 const std::string& stdin_text = "") {
  const std::string in = detail::temp_file(stdin_text), out = detail::temp_file(""),
                    err = detail::temp_file("");
  const int o = ::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC),
            e = ::open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const pid_t pid = start_tervanolix(args, in, o, [e] { ::dup2(e, 2); });
  ::close(o);
  ::close(e);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ProgramRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = detail::slurp(out);
  r.err = detail::slurp(err);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

// `tervanolix invoke <command> -`: the arguments travel on standard input, so
// no path in them needs quoting.
inline ProgramRun invoke_tervanolix(const std::string& command, const std::string& args) {
  return run_tervanolix({"invoke", command, "-"}, args);
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

}  // namespace tvx::testing
