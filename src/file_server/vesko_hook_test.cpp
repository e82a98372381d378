/*
 * Tests the file server's setup hook against a real listener on loopback. build_app makes
 * start_file_server the setup hook of a one-window application, and run_setup must then leave a
 * FileServerState holding a bound port and an empty file table. get speaks raw HTTP/1.1 to that
 * port. The death test takes every descriptor so that the bind in setup fails and ends the
 * process.
 */
#include "file_server/vesko_hook.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Set when AddressSanitizer is on: GCC defines __SANITIZE_ADDRESS__, and Clang reports it through
// __has_feature.
#define TVX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_SANITIZED 1
#endif
#endif
#ifndef TVX_SANITIZED
#define TVX_SANITIZED 0
#endif

namespace tvx::file_server {
namespace {

// Builds a one-window application whose setup hook is start_file_server; setup itself is left to
// the test, which calls run_setup.
vesko::App build_app() {
  vesko::Context context;
  context.windows.push_back(vesko::WindowConfig{});
  auto app = vesko::Builder().setup(start_file_server).build(std::move(context));
  EXPECT_TRUE(app) << app.error().message;
  return std::move(*app);
}

// Sends one bare GET and reads until the server closes the connection, so the result is the whole
// response. It is empty when connect fails.
std::string get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(FileServerHook, ManagesAListeningStateWithAnEmptyTable) {
  vesko::App app = build_app();
  ASSERT_TRUE(app.run_setup());
  auto* state = app.handle().try_state<FileServerState>();
  ASSERT_NE(state, nullptr);
  EXPECT_NE(state->port, 0);
  EXPECT_EQ(state->files->size(), 0u);
  // Before any registration every token is unknown.
  EXPECT_EQ(get(state->port, "/abcdefghijklmnopqrstuvwx").substr(0, 24),
            "HTTP/1.1 404 Not Found\r\n");

  // The pid in the name keeps test processes that run at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tvx_file_server_hook_" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << "hello";
  const std::string url = *get_file_serve_url(*state, path.string());
  // Only the part from the last '/' on is requested, which is the token path the server looks up.
  // The body is the last five bytes, the file's "hello".
  const std::string answer = get(state->port, url.substr(url.rfind('/')));
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
  std::filesystem::remove(path);
}

void start_without_descriptors() {
  vesko::App app = build_app();
  // No descriptor is left for the listener.
  const rlimit few{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &few);
  // dup always takes the lowest free descriptor, so looping until it fails fills every slot below
  // the limit of 64.
  while (::dup(STDIN_FILENO) >= 0) {
  }
  (void)app.run_setup();
}

TEST(FileServerHook, FailureToBindEndsTheProcess) {
#if TVX_SANITIZED
  // The sanitizers probe memory through a pipe; with no descriptor left they
  // take every virtual call for a fault.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // The threadsafe style re-runs the test binary in the child, so the child does not start as a
  // fork of a process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 101 and a message carrying errno 24 (EMFILE) are what a failed bind during setup
  // must produce.
  EXPECT_EXIT(start_without_descriptors(), ::testing::ExitedWithCode(101),
              "^file server bind: Too many open files \\(os error 24\\)");
}

}  // namespace
}  // namespace tvx::file_server
