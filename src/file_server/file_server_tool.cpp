// tvx_file_server_tool: outside checks and the benchmark drive the file server
// through this program.
//
//   serve [--max-seconds N] PATH...
//       starts the server, registers every PATH, prints one URL per line and
//       serves until standard input ends (or N seconds, 600 by default).
//   load URL FILE_SIZE RANGE_BYTES CLIENTS SECONDS
//       CLIENTS threads fetch RANGE_BYTES-long byte ranges of URL (a file of
//       FILE_SIZE bytes), one connection per request, for SECONDS; prints
//       "requests=N bytes=B seconds=S errors=E".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_server/file_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int serve(int argc, char** argv) {
  int i = 2;
  long max_seconds = 600;
  if (i + 1 < argc && std::strcmp(argv[i], "--max-seconds") == 0) {
    max_seconds = std::strtol(argv[i + 1], nullptr, 10);
    i += 2;
  }
  auto state = tvx::file_server::start_server();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  for (; i < argc; ++i) {
    const auto url = tvx::file_server::get_file_serve_url(*state, argv[i]);
    if (!url) {
      std::fprintf(stderr, "%s\n", url.error().c_str());
      return 1;
    }
    std::printf("%s\n", url->c_str());
  }
  // Flush so a reader on a pipe sees every URL before the tool starts waiting on standard input.
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::seconds(max_seconds);
  char sink[256];
  // Polls stdin in 500 ms slices so the deadline is checked about twice a second. Any input is
  // read and discarded, and a read that returns 0 (end of input) or an error ends serving.
  while (Clock::now() < deadline) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
      if (n <= 0) break;
    }
  }
  return 0;
}

struct Target {
  sockaddr_in address{};
  std::string path;
};

bool parse_url(const std::string& url, Target& target) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  const auto slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  target.address.sin_family = AF_INET;
  target.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // std::stoul throws on a port that is not numeric, and the value is cast down to 16 bits.
  target.address.sin_port = htons(
      static_cast<std::uint16_t>(std::stoul(url.substr(prefix.size(), slash - prefix.size()))));
  target.path = url.substr(slash);
  return true;
}

// One request on a fresh connection; returns the body bytes of a good 206 answer,
// or -1.
long long fetch_range(const Target& target, std::uint64_t start, std::uint64_t length,
                      std::vector<char>& buffer) {
  // Every path, whether connect or send fails or not, reaches the single close below.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  long long body = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address) ==
      0) {
    // The Range end is inclusive, so start 4096 with length 1024 asks for bytes=4096-5119.
    // Connection: close makes the server end the stream, so a recv result of 0 marks the end of
    // the answer.
    const std::string request =
        "GET " + target.path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(start) + "-" +
        std::to_string(start + length - 1) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A short send is treated as
    // failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::size_t total = 0;
      std::size_t head_end = 0;
      bool ok = true;
      for (;;) {
        // Each recv overwrites the buffer from its start. Only byte counts and the header boundary
        // are kept, and the body content is never inspected.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) break;
        // The status line is checked only against the first chunk received.
        if (total == 0 && std::strncmp(buffer.data(), "HTTP/1.1 206", 12) != 0) ok = false;
        if (head_end == 0) {
          const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
          const auto at = chunk.find("\r\n\r\n");
          // head_end is the absolute offset of the body: the bytes received before this chunk plus
          // the position just past the blank line.
          if (at != std::string_view::npos) head_end = total + at + 4;
        }
        total += static_cast<std::size_t>(n);
      }
      // The request counts as good only if exactly length bytes follow the headers.
      if (ok && head_end > 0 && total - head_end == length) {
        body = static_cast<long long>(length);
      }
    }
  }
  ::close(fd);
  return body;
}

int load(int argc, char** argv) {
  // Bad arguments return 2 without printing anything.
  if (argc != 7) return 2;
  Target target;
  if (!parse_url(argv[2], target)) return 2;
  const std::uint64_t file_size = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t range = std::strtoull(argv[4], nullptr, 10);
  const int clients = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  if (range == 0 || file_size < range || clients <= 0 || seconds <= 0) return 2;
  // Ranges start only at multiples of range. With file_size 10000 and range 4096 there are 2
  // slots, at 0 and 4096, and bytes from 8192 onward are never requested.
  const std::uint64_t slots = file_size / range;

  std::atomic<long long> requests{0}, bytes{0}, errors{0};
  const auto begin = Clock::now();
  const auto deadline =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<char> buffer(256 * 1024);
      // The seed depends on the client index, so each thread walks a different sequence of slots.
      std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(c + 1);
      // A request that starts before the deadline runs to completion, so a run can last longer
      // than SECONDS.
      while (Clock::now() < deadline) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The slot index comes from the upper bits of the generator state.
        const std::uint64_t start = ((state >> 33) % slots) * range;
        const long long got = fetch_range(target, start, range, buffer);
        if (got < 0) {
          ++errors;
        } else {
          ++requests;
          bytes += got;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Elapsed time is measured after all threads have joined, so it includes any time past the
  // deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("requests=%lld bytes=%lld seconds=%.3f errors=%lld\n", requests.load(), bytes.load(),
              elapsed, errors.load());
  // The counts are printed either way, but any failed request makes the exit status 1.
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The subcommand is chosen by argv[1] alone. Anything else prints usage and exits with 2.
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "load") == 0) return load(argc, argv);
  std::fprintf(stderr,
               "usage: %s serve [--max-seconds N] PATH... | load URL FILE_SIZE RANGE_BYTES "
               "CLIENTS SECONDS\n",
               argv[0]);
  return 2;
}
