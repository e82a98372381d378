// tervanolix started with some of its standard descriptors closed
// (`tervanolix --browser <&- 2>&-`, `>&- 2>&-`, ...): to the program they are
// /dev/null, so no descriptor it makes later takes their place. A request
// that makes a server write a line to standard error, which any local process
// can send without the secret, then never reaches the signal pipe: the
// servers go on, and a conversion under way is saved whole.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.hpp"
#include "common/test_process.hpp"
#include "support/grid_las.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tvx::testing::TempDir;
using tvx::testing::wait_for_end;

struct Started {
  pid_t pid = -1;
  FILE* out = nullptr;  // standard output, unless it was closed
  bool ended = false;   // reaped, with `status`
  int status = 0;

  bool reaped_now() {
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }
  int wait() {
    if (!ended) status = wait_for_end(pid);
    ended = true;
    return status;
  }
};

// Starts tervanolix with `args` and the standard descriptors in `closed`
// closed; an open standard output is a pipe to the test.
Started start_with_closed(const std::vector<std::string>& args, const std::set<int>& closed) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  Started started;
  started.pid = ::fork();
  if (started.pid == 0) {
    // As from a terminal: a test run in the background inherits ignored signals.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (closed.count(1) == 0) ::dup2(out[1], 1);
    for (const int fd : closed) ::close(fd);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string program = TVX_TERVANOLIX;
    argv.push_back(program.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (closed.count(1) == 0) {
    started.out = ::fdopen(out[0], "r");
  } else {
    ::close(out[0]);
  }
  return started;
}

// The TCP ports the process listens on, read from /proc.
std::vector<std::uint16_t> listening_ports(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0)
      sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && sockets.count(inode) != 0) {
      ports.push_back(
          static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

std::vector<std::uint16_t> wait_for_listeners(Started& process, std::size_t count) {
  for (int waited_ms = 0; waited_ms < 60'000 && !process.reaped_now(); waited_ms += 20) {
    auto ports = listening_ports(process.pid);
    if (ports.size() >= count) return ports;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// A request line that is not UTF-8: the file server answers nothing and
// writes a line about it to standard error.
void send_stray_request(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
  }
  ::close(fd);
}

// Whether the process is still running a while after a line reached its
// standard error (a signal pipe in its place ends it within a millisecond).
bool still_running(Started& process) {
  for (int waited_ms = 0; waited_ms < 300; waited_ms += 10) {
    if (process.reaped_now()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string describe(const std::set<int>& closed) {
  std::string what = "closed:";
  for (const int fd : closed) what.append(1, ' ').append(std::to_string(fd));
  return what;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClosedDescriptors, TheBrowserPageServersGoOn) {
  const std::vector<std::set<int>> cases = {{0, 2}, {1, 2}, {0, 1}, {0, 1, 2}};
  for (const auto& closed : cases) {
    const std::string what = describe(closed);
    Started server = start_with_closed({"--browser"}, closed);
    ASSERT_GT(server.pid, 0) << what;
    const auto ports = wait_for_listeners(server, 2);
    EXPECT_EQ(ports.size(), 2u) << what << ": the servers did not start";
    for (const std::uint16_t port : ports) send_stray_request(port);
    EXPECT_TRUE(still_running(server))
        << what << ": ended with status " << WEXITSTATUS(server.status);
    if (server.out != nullptr) std::fclose(server.out);
    if (!server.ended) ::kill(server.pid, SIGTERM);
    const int status = server.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << what << " " << status;
  }
}

TEST(ClosedDescriptors, AConversionIsSavedWhole) {
  TempDir dir;
  const fs::path input = dir / "grid.las";
  tvx::testing::write_grid_las(input, 600'000);
  const std::vector<std::set<int>> cases = {{0, 2}, {1, 2}, {0, 1}};
  for (const auto& closed : cases) {
    const std::string what = describe(closed);
    const fs::path output = dir / "out.copc.laz";
    fs::remove(output);
    const std::string args =
        Json{{"inputPath", input.string()}, {"outputPath", output.string()}}.dump();
    Started run = start_with_closed({"invoke", "convert_file", args}, closed);
    ASSERT_GT(run.pid, 0) << what;
    std::string last;
    if (run.out != nullptr) {
      // While the points are written, the stray request.
      char line[8192];
      bool stray_sent = false;
      while (std::fgets(line, sizeof line, run.out) != nullptr) {
        last = line;
        if (!stray_sent && last.find("Writing COPC...") != std::string::npos) {
          const auto ports = wait_for_listeners(run, 1);
          ASSERT_EQ(ports.size(), 1u) << what;
          send_stray_request(ports[0]);
          stray_sent = true;
        }
      }
      std::fclose(run.out);
      EXPECT_TRUE(stray_sent) << what;
    }
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << what << " " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << what;
    if (run.out != nullptr) {
      EXPECT_EQ(Json::parse(last, nullptr, false), Json({{"result", output.string()}})) << what;
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"grid.las", "out.copc.laz"})) << what;
  }
}

}  // namespace
