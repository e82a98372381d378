#pragma once
// Sockets of the loopback HTTP servers: an owned descriptor, whole writes and
// reads with a time limit, and a listener on 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace tvx::net {

using Millis = std::chrono::milliseconds;

// An owned socket descriptor, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

 private:
  int fd_ = -1;
};

// Sends all of `data`, waiting at most `timeout` whenever the peer takes
// nothing. `more`: further bytes follow at once, so a partial segment may wait
// for them; the last piece of an answer goes without it, so nothing is held
// back when the answer is complete.
Expected<void, std::string> send_all(int fd, std::string_view data, Millis timeout,
                                     bool more = false);

// Up to out.size() bytes, waiting at most `timeout` for the first of them; 0 at
// the end of the stream.
Expected<std::size_t, std::string> recv_some(int fd, std::span<char> out, Millis timeout);

// A TCP listener on 127.0.0.1 at `port` (0: a free port of the system's
// choosing), not inherited by child processes. The error is the errno value.
Expected<Socket, int> listen_loopback(std::uint16_t port, int backlog);

// The port a bound socket got, in host byte order.
Expected<std::uint16_t, std::string> local_port(const Socket& socket);

}  // namespace tvx::net
