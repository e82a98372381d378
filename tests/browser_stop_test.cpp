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

  // Everything the server sends until it closes the connection.
  std::string rest() {
    std::string all = std::move(buffer_);
    buffer_.clear();
    char chunk[8192];
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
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

// Starts `tervanolix --browser` and reads the address it prints; its
// standard output (and with `and_error` its standard error, as with
// `tervanolix --browser 2>&1 | head -n 1`) is a pipe closed after that line.
Server start_browser_server(bool and_error = false) {
  Server server;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return server;
  server.pid = ::fork();
  if (server.pid == 0) {
    // As from a terminal: a test run in the background inherits ignored signals.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE}) {
      ::signal(sig, SIG_DFL);
    }
    ::dup2(out[1], 1);
    if (and_error) ::dup2(out[1], 2);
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

// A server that a failed step left running is killed on the way out.
struct Reaper {
  pid_t& pid;
  ~Reaper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A page call's request, as the page's script sends it.
std::string page_call(const Server& server, const std::string& cmd, const Json& args) {
  const std::string body = Json{{"cmd", cmd}, {"args", args}}.dump();
  return "POST /__vesko/ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
         "\r\nContent-Type: application/json\r\nX-Vesko-Key: " + server.secret +
         "\r\nX-Vesko-Page: stop\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The JSON answer of a page call sent on `call` (null when none came).
Json page_answer(Connection& call) {
  const std::string reply = call.rest();
  const auto at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  return Json::parse(reply.substr(at + 4), nullptr, false);
}

// Waits on the event stream until the write step has handed out points.
bool wait_until_writing(Connection& events) {
  while (const auto data = events.next_event_data()) {
    const Json j = Json::parse(*data, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "conversion-progress") continue;
    const Json& p = j["payload"];
    if (p["status"] == "done") return false;
    if (p["message"] == "Writing COPC..." && p["pointsProcessed"].get<std::uint64_t>() > 0) {
      return true;
    }
  }
  return false;
}

TEST(BrowserStop, ASignalDuringAConversionLeavesNothingBehind) {
  TempDir dir;
  const fs::path input = dir / "grid.las";
  tvx::testing::write_grid_las(input, 600'000);
  const fs::path out = dir / "older.copc.laz";
  fs::copy_file(fixture("copc/simple.copc.laz"), out);
  const auto before = bytes_of(out);

  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM}) {
    Server server = start_browser_server();
    ASSERT_GT(server.pid, 0);
    Reaper reaper{server.pid};
    ASSERT_NE(server.port, 0) << "no address printed";
    Connection events(server.port);
    ASSERT_TRUE(events.send(
        "GET /__vesko/events?key=" + server.secret +
        "&page=stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n\r\n"));
    // The call is answered only when the conversion ends; it stays open.
    Connection call(server.port);
    ASSERT_TRUE(call.send(page_call(
        server, "convert_file",
        {{"inputPath", input.string()}, {"outputPath", out.string()}, {"crs", nullptr}})));

    // Wait until the write step has handed out points, then signal.
    ASSERT_TRUE(wait_until_writing(events)) << "the run ended before it was stopped";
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

// `tervanolix --browser 2>&1 | head -n 1`: once the first line is read,
// standard output and standard error are a closed pipe. A line the program
// then writes to standard error (here the file server's report of a request
// that is not UTF-8, which any local process can send without the secret) is
// a failed write, never the end of the servers: the conversion under way
// finishes and is saved whole, and the servers go on answering.
TEST(BrowserStop, AClosedStandardErrorNeverEndsTheServers) {
  TempDir dir;
  const fs::path input = dir / "grid.las";
  tvx::testing::write_grid_las(input, 600'000);
  const fs::path out = dir / "out.copc.laz";

  Server server = start_browser_server(/*and_error=*/true);
  ASSERT_GT(server.pid, 0);
  Reaper reaper{server.pid};
  ASSERT_NE(server.port, 0) << "no address printed";

  Connection url_call(server.port);
  ASSERT_TRUE(url_call.send(page_call(server, "get_file_serve_url", {{"path", input.string()}})));
  const Json url = page_answer(url_call);
  ASSERT_TRUE(url.is_object() && url["ok"] == true) << url;
  const std::string text = url["value"];
  const auto colon = text.rfind(':');
  const auto file_port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  // Each makes the file server write a line to standard error.
  auto report_a_line = [&] {
    Connection bad(file_port);
    ASSERT_TRUE(bad.send("GET /\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    (void)bad.rest();
  };

  Connection events(server.port);
  ASSERT_TRUE(events.send("GET /__vesko/events?key=" + server.secret +
                          "&page=stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                          "\r\n\r\n"));
  Connection call(server.port);
  ASSERT_TRUE(call.send(
      page_call(server, "convert_file",
                {{"inputPath", input.string()}, {"outputPath", out.string()}, {"crs", nullptr}})));
  ASSERT_TRUE(wait_until_writing(events)) << "the run ended before the line was written";
  report_a_line();

  const Json converted = page_answer(call);
  ASSERT_TRUE(converted.is_object()) << "the server ended during the conversion";
  EXPECT_EQ(converted["ok"], true) << converted;
  EXPECT_EQ(converted["value"], out.string());
  report_a_line();
  Connection epsg_call(server.port);
  ASSERT_TRUE(epsg_call.send(page_call(server, "validate_epsg", {{"code", 4326}})));
  const Json epsg = page_answer(epsg_call);
  ASSERT_TRUE(epsg.is_object()) << "the server ended after the conversion";
  EXPECT_EQ(epsg["ok"], true) << epsg;
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"grid.las", "out.copc.laz"}));

  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  const int status = wait_for_end(server.pid);
  server.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
