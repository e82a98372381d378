/*
 * Wraps POSIX sockets for the loopback servers: an owning descriptor, non-blocking sends and
 * receives that fall back to poll when the socket would block, and a listener on 127.0.0.1.
 * send_all and recv_some share wait_for, so the timeout bounds each stall rather than the whole
 * call, and failures come back as the system's error text.
 */
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "common/file.hpp"

namespace tvx::net {
namespace {

// poll takes an int: a negative count becomes 0, which means no wait rather than poll's endless
// one, and anything past INT_MAX is capped.
int poll_ms(Millis timeout) {
  return static_cast<int>(std::clamp<Millis::rep>(timeout.count(), 0, INT_MAX));
}

Expected<void, std::string> wait_for(int fd, short events, Millis timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, poll_ms(timeout));
    // Readiness includes error and hang-up; the caller's next send or recv then reports the actual
    // error.
    if (r > 0) return {};
    if (r == 0) return unexpected(os_error_text(ETIMEDOUT));
    // On EINTR the loop polls again with the whole timeout, not what was left of it.
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Expected<void, std::string> send_all(int fd, std::string_view data, Millis timeout, bool more) {
  // MSG_NOSIGNAL: a client that went away must not take the process with it.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(os_error_text(errno));
    // The socket buffer is full: wait up to `timeout` for room, so a peer that reads slowly but
    // steadily never times out the send as a whole.
    if (auto w = wait_for(fd, POLLOUT, timeout); !w) return w;
  }
  return {};
}

Expected<std::size_t, std::string> recv_some(int fd, std::span<char> out, Millis timeout) {
  for (;;) {
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(os_error_text(errno));
    if (auto w = wait_for(fd, POLLIN, timeout); !w) return unexpected(std::move(w.error()));
  }
}

Expected<Socket, int> listen_loopback(std::uint16_t port, int backlog) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), backlog) != 0) {
    // On failure the descriptor still closes, since `listener` goes out of scope; only errno is
    // returned.
    return unexpected(errno);
  }
  return listener;
}

Expected<std::uint16_t, std::string> local_port(const Socket& socket) {
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return unexpected(os_error_text(errno));
  }
  if (local.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  // Handles IPv6 too, though listen_loopback only makes IPv4 listeners.
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  }
  return unexpected(std::string("not an IP address"));
}

}  // namespace tvx::net
