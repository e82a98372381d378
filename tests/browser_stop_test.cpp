// `tervanolix --browser` stopped by a signal while the page converts a file:
// the server ends by that signal, the conversion's temporary file is gone and
// an older file at the output path keeps every byte.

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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"
#include "common/test_process.hpp"
#include "support/grid_las.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tvx::testing::fixture;
using tvx::testing::TempDir;
using tvx::testing::wait_for_end;

std::vector<char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A connection to the server, read with a generous timeout so that a server
// that stops answering fails the test instead of hanging it.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval timeout{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (connected_ && sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return connected_;
  }
  // The next server-sent event's data line, or nothing when the stream ends.
  std::optional<std::string> next_event_data() {
    for (;;) {
      const auto end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        const std::string block = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        const auto at = block.find("data: ");
        if (at != std::string::npos) return block.substr(at + 6, block.find('\n', at) - at - 6);
        continue;
      }
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string secret;
};

// Starts `tervanolix --browser` and reads the address it prints.
Server start_browser_server() {
  Server server;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return server;
  server.pid = ::fork();
  if (server.pid == 0) {
    // As from a terminal: a test run in the background inherits ignored signals.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::dup2(out[1], 1);
    std::string program = TVX_TERVANOLIX;
    std::string flag = "--browser";
    char* argv[] = {program.data(), flag.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* printed = ::fdopen(out[0], "r");
  char line[1024];
  const std::string prefix = "http://127.0.0.1:";
  if (printed != nullptr && std::fgets(line, sizeof line, printed) != nullptr) {
    const std::string text = line;
    const auto at = text.find(prefix);
    const auto key = text.find("/?key=");
    if (at != std::string::npos && key != std::string::npos) {
      server.port =
          static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size(), key - at)));
      server.secret = text.substr(key + 6, 64);
    }
  }
  if (printed != nullptr) std::fclose(printed);
  return server;
}

TEST(BrowserStop, ASignalDuringAConversionLeavesNothingBehind) {
  TempDir dir;
  const fs::path input = dir / "grid.las";
  tvx::testing::write_grid_las(input, 600'000);
  const fs::path out = dir / "older.copc.laz";
  fs::copy_file(fixture("copc/simple.copc.laz"), out);
  const auto before = bytes_of(out);

  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Server server = start_browser_server();
    ASSERT_GT(server.pid, 0);
    // A server that a failed step left running is killed on the way out.
    struct Reaper {
      pid_t& pid;
      ~Reaper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{server.pid};
    ASSERT_NE(server.port, 0) << "no address printed";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";

    Connection events(server.port);
    ASSERT_TRUE(events.send("GET /__vesko/events?key=" + server.secret + "&page=stop HTTP/1.1\r\n" +
                            host + "\r\n"));
    // The call is answered only when the conversion ends; it stays open.
    Connection call(server.port);
    const std::string body =
        Json{{"cmd", "convert_file"},
             {"args",
              {{"inputPath", input.string()}, {"outputPath", out.string()}, {"crs", nullptr}}}}
            .dump();
    ASSERT_TRUE(call.send("POST /__vesko/ipc HTTP/1.1\r\n" + host +
                          "Content-Type: application/json\r\nX-Vesko-Key: " + server.secret +
                          "\r\nX-Vesko-Page: stop\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));

    // Wait until the write step has handed out points, then signal.
    bool writing = false;
    while (!writing) {
      const auto data = events.next_event_data();
      if (!data) break;
      const Json j = Json::parse(*data, nullptr, false);
      if (!j.is_object() || j.value("event", "") != "conversion-progress") continue;
      const Json& p = j["payload"];
      ASSERT_NE(p["status"], "done") << "the run ended before it was stopped";
      writing = p["message"] == "Writing COPC..." && p["pointsProcessed"].get<std::uint64_t>() > 0;
    }
    ASSERT_TRUE(writing) << "no progress of the write step arrived";
    ASSERT_EQ(names_in(dir.path()).size(), 3u) << "the temporary output is where it is written";

    ASSERT_EQ(::kill(server.pid, sig), 0);
    const int status = wait_for_end(server.pid);
    server.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(bytes_of(out) == before) << "the older output changed; " << sig;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"grid.las", "older.copc.laz"}))
        << sig;
  }
}

}  // namespace
